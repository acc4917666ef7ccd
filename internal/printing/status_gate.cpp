/*
 * Wraps a network send in the printer's reported state, taken from a process-wide netstatus cache.
 * A blocking state before the send refuses the job, and ESC/POS and ZPL printers are asked afresh
 * after a successful send. When the request names a pinned printer, its language and label come
 * from the settings. The same cache and language choice feed statesFrom, which fills the printer
 * lists, and IsUnavailable recognises the refusal texts by their shape.
 */
#include "internal/printing/status_gate.h"

#include <array>

#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/printer/resolve.h"

namespace printing {

namespace {

// Printers whose reply after a job is worth waiting for: they answer on a
// new connection as soon as the job is in, while others may still be busy
// with it and stay silent.
bool asksAfterJob(netstatus::Language language) {
  return language == netstatus::Language::kEscPos || language == netstatus::Language::kZpl;
}

// These are the states whose texts IsUnavailable matches. Paper near end is left out because
// sendWithStatus only logs it.
constexpr std::array kBlocking = {netstatus::State::kPaperOut, netstatus::State::kCoverOpen,
                                  netstatus::State::kOffline, netstatus::State::kRibbonOut};

}  // namespace

std::shared_ptr<netstatus::Cache> SystemStatusCache() {
  static const auto cache = std::make_shared<netstatus::Cache>();
  return cache;
}

netstatus::Language statusLanguage(const std::string& requested, const config::Config& settings,
                                   std::string_view requestLanguage) {
  std::string_view name = requestLanguage;
  // The request text is trimmed before lookup, so " Kitchen " finds a pinned "Kitchen". A pinned
  // printer's own language wins over whatever the request said.
  if (auto it = settings.NetworkPrinters.find(std::string(base::TrimSpace(requested)));
      it != settings.NetworkPrinters.end())
    name = it->second.Language;
  // Any name that does not parse after canonicalising is asked as ESC/POS.
  return netstatus::ParseLanguage(config::CanonicalLanguage(name)).value_or(netstatus::Language::kEscPos);
}

std::string statusLabel(const std::string& requested, const printer::Target& target, const config::Config& settings) {
  std::string name(base::TrimSpace(requested));
  // A pinned name is used only when the trimmed text is itself a key of the settings; anything
  // else shows as host:port.
  return settings.NetworkPrinters.contains(name) ? name : target.address;
}

base::Status sendWithStatus(netstatus::Cache* cache, const std::string& requested, const printer::Target& target,
                            const config::Config& settings, const std::function<base::Status()>& send,
                            std::string_view requestLanguage) {
  if (cache == nullptr || !config::PrinterStatusOn(settings)) return send();
  const auto language = statusLanguage(requested, settings, requestLanguage);
  const std::string label = statusLabel(requested, target, settings);

  // This may be a remembered reading rather than a fresh question, so a job right after another
  // does not wait on the printer.
  auto before = cache->Get(target.address, language);
  if (!before.detail.empty()) logx::Logf("{}: {}", label, before.detail);
  if (netstatus::Blocking(before.state)) {
    // Nothing is sent: the printer would take the bytes and lose them.
    return base::Fail(netstatus::StatusText(label, before.state, netstatus::Moment::kBeforeJob));
  }
  if (before.state == netstatus::State::kPaperNearEnd)
    logx::Logf("{}", netstatus::StatusText(label, before.state, netstatus::Moment::kBeforeJob));

  auto sent = send();
  // A failed send is returned as is: its own error says more than any state could.
  if (!sent || !asksAfterJob(language)) return sent;
  // Forgetting first makes the next Get ask the printer, instead of returning the reading taken
  // before the job.
  cache->Forget(target.address);
  auto after = cache->Get(target.address, language);
  if (netstatus::Blocking(after.state))
    return base::Fail(netstatus::StatusText(label, after.state, netstatus::Moment::kAfterJob));
  // A non-blocking state after the job, paper near end included, leaves the success unchanged.
  return sent;
}

bool IsUnavailable(const base::Error& err) {
  // The texts have the shape `printer "<label>" <what>`: compared around
  // the label, so that no other failure that happens to name a printer is
  // taken for one.
  const std::string& m = err.message();
  for (auto state : kBlocking) {
    for (auto moment : {netstatus::Moment::kBeforeJob, netstatus::Moment::kAfterJob}) {
      // A marker byte stands in for the label, so splitting the rendered text at it gives the
      // fixed head and tail around any label.
      const std::string shape = netstatus::StatusText("\x01", state, moment);
      const size_t at = shape.find('\x01');
      const std::string_view head = std::string_view(shape).substr(0, at), tail = std::string_view(shape).substr(at + 1);
      // The size test demands at least one label character: with a head of 9 and a tail of 17
      // characters, a message needs 27 or more.
      if (m.size() > head.size() + tail.size() && m.starts_with(head) && m.ends_with(tail)) return true;
    }
  }
  return false;
}

std::vector<PrinterState> statesFrom(netstatus::Cache& cache, const std::vector<printer::Printer>& printers,
                                     const config::Config& settings) {
  // Starts with every entry unknown, which is the whole answer when status questions are off.
  std::vector<PrinterState> out(printers.size(), PrinterState{"unknown", ""});
  if (!config::PrinterStatusOn(settings)) return out;
  std::vector<netstatus::Cache::Target> targets;
  std::vector<size_t> asked;
  for (size_t i = 0; i < printers.size(); ++i) {
    std::string address;
    // Only addresses that looksLikeAddress accepts are asked. asked records the printer index of
    // each target, so reading k goes back to printer asked[k].
    if (!printer::looksLikeAddress(printers[i].Address, &address)) continue;
    // Passing Name lets a pinned printer be asked in its own language; any other printer is asked
    // as ESC/POS.
    targets.push_back({address, statusLanguage(printers[i].Name, settings)});
    asked.push_back(i);
  }
  auto readings = cache.GetAll(targets);
  for (size_t k = 0; k < asked.size(); ++k) {
    const auto state = readings[k].state;
    // The cashier's text names the printer by Name, not by its address.
    out[asked[k]] = {ListedState(state), netstatus::StatusText(printers[asked[k]].Name, state,
                                                               netstatus::Moment::kBeforeJob)};
  }
  return out;
}

std::string ListedState(netstatus::State state) {
  if (state == netstatus::State::kSilent) return "unknown";
  return std::string(netstatus::StateName(state));
}

}  // namespace printing
