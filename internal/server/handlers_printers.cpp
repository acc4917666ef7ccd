// /printers and /printers/v2: the installed printers and the pinned network
// printers, listed afresh for every request, then the discovered network
// printers from the discovery cache (when discovery is enabled).
#include "internal/jsonx/writer.h"
#include "internal/logx/logx.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

namespace {

// Only the printers the settings pin are asked for their state: a sweep's
// finds are not ours to poll.
bool isPinned(const printer::Printer& p, const config::Config& settings) {
  return p.Kind == printer::Kind::Network && p.Status == "pinned" && settings.NetworkPrinters.contains(p.Name);
}

void replyJSON(Response& res, jsonx::Writer& w) {
  res.status = 200;
  res.Set("Content-Type", "application/json");
  res.body = w.Take() + "\n";
}

}  // namespace

void withPinnedStates(std::vector<printer::Printer>& list, const config::Config& settings,
                      printing::Printing& printing) {
  std::vector<printer::Printer*> pinned;
  for (auto& p : list)
    if (isPinned(p, settings)) pinned.push_back(&p);
  std::vector<printer::Printer> asked;
  for (const auto* p : pinned) asked.push_back(*p);
  auto states = printing.States(asked, settings);
  for (size_t i = 0; i < pinned.size() && i < states.size(); ++i) pinned[i]->State = states[i].state;
}

void handlePrinters(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  std::vector<std::string> names = printing.InstalledNames();
  for (const auto& p : printing.Network(req.context, settings)) names.push_back(p.Name);
  logx::Logf("GET /printers \u2192 {} printer(s)", names.size());
  jsonx::Writer w;
  w.StringList(names);
  replyJSON(res, w);
}

void handlePrintersV2(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  std::vector<printer::Printer> list;
  if (auto installed = printing.Installed())
    list = std::move(*installed);
  else
    logx::Logf("/printers/v2: enumeration failed: {}", installed.error().message());
  for (auto& p : printing.Network(req.context, settings)) list.push_back(std::move(p));
  withPinnedStates(list, settings, printing);
  jsonx::Writer w;
  printer::WriteJSONList(w, list);
  replyJSON(res, w);
}

}  // namespace server
