// The printer's state around a network job, with a prober that answers from
// a script: what is sent, what the reply says, and how often the printer is
// asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "internal/printing/printing.h"
#include "internal/printing/status_gate.h"

namespace {

using netstatus::State;

// The one address the settings pin Kitchen to and the script keys Kitchen's readings by, so every
// question about Kitchen reaches the script under this exact string.
constexpr const char* kKitchenAddress = "192.168.1.60:9100";

// Script answers each address with its readings in turn (the last one
// again once they run out) and counts the questions.
struct Script {
  // The prober holds this lock around every read and write of answers and asked.
  std::mutex mu;
  // A queue of readings per address. The prober pops the front but keeps the last, so {kReady,
  // kPaperOut} answers kReady once and then kPaperOut for every later question.
  std::map<std::string, std::deque<State>> answers;
  // Each address the prober was called with, in call order and with duplicates, so tests can count
  // the questions.
  std::vector<std::string> asked;

  // The prober captures this, so the Script must outlive the cache it returns; every test keeps
  // both in one scope.
  netstatus::Cache cache() {
    return netstatus::Cache([this](const std::string& address, netstatus::Language, std::chrono::milliseconds) {
      std::lock_guard lock(mu);
      asked.push_back(address);
      auto& q = answers[address];
      // An address with no readings gets kSilent and an error text. operator[] also makes an empty
      // queue for an address that was never scripted. This is the "never answered" case.
      if (q.empty()) return netstatus::Reading{State::kSilent, "status query: no answer"};
      State s = q.front();
      if (q.size() > 1) q.pop_front();
      return netstatus::Reading{s, {}};
    });
  }
};

// Settings with one pinned network printer, Kitchen at kKitchenAddress, with its second field left
// empty.
config::Config kitchenSettings() {
  config::Config c = config::Default();
  c.NetworkPrinters = {{"Kitchen", {kKitchenAddress, ""}}};
  return c;
}

TEST(StatusGate, BeforeAndAfterTheJob) {
  const std::string outOfPaper = R"(printer "Kitchen" is out of paper)";
  struct Case {
    std::vector<State> answers;  // before the job, then after it
    bool sendFails;
    bool sent;
    std::string error;  // "" for success
    size_t questions;
  } cases[] = {
      {{State::kReady, State::kReady}, false, true, "", 2},
      {{State::kPaperNearEnd}, false, true, "", 2},
      {{State::kUnknown}, false, true, "", 2},
      {{State::kPaperOut}, false, false, outOfPaper, 1},
      {{State::kCoverOpen}, false, false, R"(printer "Kitchen" has its cover open)", 1},
      {{State::kOffline}, false, false, R"(printer "Kitchen" is offline)", 1},
      {{State::kReady, State::kPaperOut}, false, true,
       R"(printer "Kitchen" ran out of paper during the print; it may be incomplete)", 2},
      {{State::kReady, State::kCoverOpen}, false, true,
       R"(printer "Kitchen" had its cover opened during the print; it may be incomplete)", 2},
      // A printer that never answered is not asked again after the job.
      {{}, false, true, "", 1},
      // A failed send is the error; nothing is asked after it.
      {{State::kReady}, true, true, "cannot reach printer", 1},
  };
  // The printer is asked once before the send. A blocking state (paper out, cover open, offline)
  // stops the job with one question. Otherwise it is asked once more after a successful send, so a
  // change during the print becomes an error even though the job was sent.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Script script;
    script.answers[kKitchenAddress] = {c.answers.begin(), c.answers.end()};
    auto cache = script.cache();
    bool sent = false;
    // The padded " Kitchen " still yields errors naming "Kitchen", so the requested name is
    // matched trimmed.
    auto got = printing::sendWithStatus(&cache, " Kitchen ", {printer::Kind::Network, "", kKitchenAddress},
                                        kitchenSettings(), [&]() -> base::Status {
                                          sent = true;
                                          if (c.sendFails) return base::Fail("cannot reach printer");
                                          return {};
                                        });
    EXPECT_EQ(sent, c.sent) << i;
    EXPECT_EQ(got ? "" : got.error().message(), c.error) << i;
    if (!got) {
      // Printer states, before or during the job, are unavailable errors; a failed send is not.
      EXPECT_EQ(printing::IsUnavailable(got.error()), !c.sendFails) << i;
    }
    EXPECT_EQ(script.asked.size(), c.questions) << i;
  }
}

TEST(StatusGate, AddressLabelSettingOffAndNoCache) {
  Script script;
  script.answers["10.0.0.9:9100"] = {State::kOffline};
  auto cache = script.cache();
  auto send = [] { return base::Status{}; };
  const printer::Target loose{printer::Kind::Network, "", "10.0.0.9:9100"};

  auto got = printing::sendWithStatus(&cache, "10.0.0.9", loose, kitchenSettings(), send);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(printer "10.0.0.9:9100" is offline)");

  config::Config off = kitchenSettings();
  off.PrinterStatus = false;
  // The list is cleared so that only the next two calls are counted: one with the status setting
  // off and one with no cache. Both send without asking.
  script.asked.clear();
  EXPECT_TRUE(printing::sendWithStatus(&cache, "10.0.0.9", loose, off, send));
  EXPECT_TRUE(printing::sendWithStatus(nullptr, "10.0.0.9", loose, kitchenSettings(), send));
  EXPECT_TRUE(script.asked.empty());
}

// Only the printer's own text, printer "<name>" and then a blocking state, is unavailable. The
// name may hold quotes. The near-end warning, lookup and connection errors, kImagesBusy and text
// with anything before "printer" are not.
TEST(StatusGate, OnlyThePrintersOwnReportIsUnavailable) {
  struct {
    std::string text;
    bool unavailable;
  } cases[] = {
      {R"(printer "Kitchen" is out of paper)", true},
      {R"(printer "a "quoted" name" is offline)", true},
      {R"(printer "10.0.0.9:9100" is out of ribbon)", true},
      {R"(printer "Kitchen" went offline during the print; it may be incomplete)", true},
      {R"(printer "Kitchen" is nearly out of paper)", false},
      {"printer \"Nope\" not found \u2014 installed printers: Label", false},
      {"cannot reach printer at 10.0.0.9:9100: dial tcp 10.0.0.9:9100: connect: connection refused", false},
      {std::string(printing::kImagesBusy), false},
      {R"(cannot open printer "Kitchen" is out of paper)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(printing::IsUnavailable(base::Error(c.text)), c.unavailable) << c.text;
}

TEST(StatusGate, ListsAskPinnedPrivateAddressesOnly) {
  Script script;
  script.answers["192.168.1.60:9100"] = {State::kPaperNearEnd};
  script.answers["10.0.0.7:9100"] = {State::kCoverOpen};
  auto cache = script.cache();
  config::Config settings = config::Default();
  std::vector<printer::Printer> printers;
  // The script answers every question: nothing goes on the wire. "Outside" is a
  // public address (a documentation one) that must never be asked.
  for (auto [name, address] : {std::pair{"Kitchen", "192.168.1.60"}, {"Bar", "10.0.0.7:9100"},
                                {"Outside", "203.0.113.5:9100"}, {"Quiet", "10.0.0.8:9100"}})
    printers.push_back({name, printer::Kind::Network, address, "", "pinned", false, address, ""});
  auto states = printing::statesFrom(cache, printers, settings);
  EXPECT_EQ(states, (std::vector<printing::PrinterState>{
                        {"paper near end", R"(printer "Kitchen" is nearly out of paper)"},
                        {"cover open", R"(printer "Bar" has its cover open)"},
                        {"unknown", ""},
                        {"unknown", ""},
                    }));
  // The list is sorted because the test does not rely on the order of asking.
  std::sort(script.asked.begin(), script.asked.end());
  EXPECT_EQ(script.asked, (std::vector<std::string>{"10.0.0.7:9100", "10.0.0.8:9100", "192.168.1.60:9100"}));

  settings.PrinterStatus = false;
  script.asked.clear();
  // With the status setting off, all four printers report unknown without a single question.
  EXPECT_EQ(printing::statesFrom(cache, printers, settings), std::vector<printing::PrinterState>(4, {"unknown", ""}));
  EXPECT_TRUE(script.asked.empty());
}

}  // namespace

// A pinned printer is asked in its configured Language, and the request's language is ignored. A
// pinned printer with no Language set and an unpinned printer with no requested language both fall
// back to kEscPos.
TEST(StatusGate, AskedInThePrintersOwnLanguage) {
  config::Config settings = kitchenSettings();
  config::PinnedPrinter dock(kKitchenAddress, "");
  dock.Language = "ZPL";
  settings.NetworkPrinters["Dock"] = dock;
  struct Case {
    const char* requested;
    const char* requestLanguage;
    netstatus::Language want;
  } cases[] = {
      {"Kitchen", "", netstatus::Language::kEscPos},
      {" Dock ", "", netstatus::Language::kZpl},
      {"Dock", "tspl", netstatus::Language::kZpl},  // a pinned printer speaks as its settings say
      {"10.0.0.9", "tspl", netstatus::Language::kTspl},
      {"10.0.0.9", "", netstatus::Language::kEscPos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printing::statusLanguage(c.requested, settings, c.requestLanguage), c.want)
        << c.requested << " " << c.requestLanguage;
  }
}
