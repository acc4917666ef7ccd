// The tray's menu, refresh and actions, driven through a recording icon
// library and an in-process agent stand-in.
#include "cmd/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/build_info.h"
#include "internal/config/config.h"
#include "internal/jsonx/writer.h"
#include "internal/logx/logx.h"
#include "tests/unit/test_dir.h"
#include "tests/unit/tray_fakes.h"

namespace {

using namespace std::chrono_literals;
using tray::BoxIcon;
using tray::PrinterInfo;
using tray_test::AgentStub;
using tray_test::EntryState;
using tray_test::Eventually;
using tray_test::FakeEntry;
using tray_test::FakeLibrary;

const tray::Icons kIcons{"BLUE-ICO", "RED-ICO", "GREY-ICO"};

std::string ListJSON(const std::vector<PrinterInfo>& printers) {
  jsonx::Writer w;
  w.BeginArray();
  for (const PrinterInfo& p : printers) {
    w.BeginObject().Key("name").String(p.Name).Key("kind").String(p.Kind).Key("port").String(p.Port);
    w.Key("status").String(p.Status).Key("default").Bool(p.Default).Key("address").String(p.Address);
    if (!p.State.empty()) w.Key("state").String(p.State);
    if (!p.Language.empty()) w.Key("language").String(p.Language);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::vector<PrinterInfo> Named(std::initializer_list<std::string> names) {
  std::vector<PrinterInfo> out;
  for (const auto& n : names) out.push_back({n, "windows", "PORT-" + n, "ready", false, ""});
  return out;
}

struct Box {
  std::string caption, text;
  BoxIcon icon;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "[" << b.caption << "] " << b.text << (b.icon == BoxIcon::kError ? " (error)" : " (info)");
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    logx::Init(dir_.File("tray.log"));
    SetDefaultPrinter("");
    stub_.Set("/printers/v2", {200, "[]"});
  }
  ~TrayTest() override {
    tray_.reset();
    logx::Close();
  }

  tray::System MakeSystem() {
    tray::System sys;
    sys.messageBox = [this](const std::string& caption, const std::string& text, BoxIcon icon) {
      std::lock_guard lock(mu_);
      boxes_.push_back({caption, text, icon});
    };
    sys.openPath = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
    };
    sys.runHidden = [this](const std::string& program, const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      commands_.push_back(program);
      for (const auto& a : args) commands_.back() += "|" + a;
      pingsAtCommand_ = stub_.Count("/ping");
      return commandResult_;
    };
    sys.systemFolder = "C:\\Windows\\system32";
    sys.policy = [this] {
      std::lock_guard lock(mu_);
      return policy_;
    };
    return sys;
  }

  // Start builds the menu; with settle, waits until the first refresh has
  // been applied.
  void Start(bool settle = true, tray::Timing timing = {1h, 10ms}) {
    tray_ = std::make_unique<tray::Tray>(lib_, client_, MakeSystem(), kIcons, dir_.Path(), timing);
    tray_->onReady();
    lib_.SetClickHandler([this](tray::MenuEntry* e) { return tray_->onClick(e); });
    if (!settle) return;
    ASSERT_TRUE(Eventually([&] { return Status().title != "Checking service…"; }));
    tray_->refresh();  // returns after the loop's first refresh has been applied too
  }

  void SetDefaultPrinter(const std::string& name) {
    config::Config c = config::Default();
    c.DefaultPrinter = name;
    c.EnableDiscovery = false;
    ASSERT_TRUE(config::SaveTo(c, dir_.File("config.json")));
  }
  void SetPrinters(const std::vector<PrinterInfo>& printers) { stub_.Set("/printers/v2", {200, ListJSON(printers)}); }
  void SetPolicy(const config::Policy& policy) {
    std::lock_guard lock(mu_);
    policy_ = policy;
  }

  EntryState Status() { return lib_.Entries().at(1)->State(); }
  FakeEntry* Entry(const std::string& title) { return lib_.Find(title); }
  std::vector<FakeEntry*> Slots() { return lib_.Entries().at(3)->Subs(); }
  std::vector<tray_test::EntryState> SlotStates() {
    std::vector<tray_test::EntryState> out;
    for (FakeEntry* s : Slots()) out.push_back(s->State());
    return out;
  }
  size_t VisibleSlots() {
    size_t n = 0;
    for (const auto& s : SlotStates()) n += !s.hidden;
    return n;
  }
  std::string Log() {
    std::ifstream in(dir_.File("tray.log"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t LogCount(const std::string& line) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("] " + line + "\n"); at != std::string::npos; at = log.find("] " + line + "\n", at + 1)) ++n;
    return n;
  }
  std::vector<Box> Boxes() {
    std::lock_guard lock(mu_);
    return boxes_;
  }
  bool WaitBoxes(size_t n) {
    return Eventually([&] { return Boxes().size() >= n; });
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // RunTray runs the tray as the program does, the calling thread playing
  // the icon's thread, until Quit.
  void RunTray() {
    tray_ = std::make_unique<tray::Tray>(lib_, client_, MakeSystem(), kIcons, dir_.Path(), tray::Timing{1h, 10ms});
    lib_.Run([&] { tray_->onReady(); }, [&](tray::MenuEntry* e) { return tray_->onClick(e); },
             [&] { tray_->onExit(); });
  }
  // The paths of the agent's requests in the order they came, from the
  // first to from on.
  std::vector<std::string> PathsFrom(const std::string& from) {
    std::vector<std::string> out;
    for (const auto& r : stub_.Seen()) {
      if (out.empty() && r.path != from) continue;
      out.push_back(r.path);
    }
    return out;
  }

  testing_support::TempDir dir_;
  AgentStub stub_;
  tray::AgentClient client_{"127.0.0.1", stub_.Port(), 2000ms};
  FakeLibrary lib_;
  std::mutex mu_;
  std::vector<Box> boxes_;
  std::vector<std::string> opened_;
  std::vector<std::string> commands_;
  size_t pingsAtCommand_ = 0;
  base::Result<tray::CommandResult> commandResult_ = tray::CommandResult{0, ""};
  config::Policy policy_;
  std::unique_ptr<tray::Tray> tray_;
};

TEST_F(TrayTest, MenuAsBuiltBeforeTheFirstRefresh) {
  stub_.Set("/ping", {200, "{}", 400ms});  // holds the first refresh back
  Start(false);
  EXPECT_EQ(lib_.Icon(), "GREY-ICO");
  EXPECT_EQ(lib_.Tooltip(), "Tovrin Print Agent");

  struct Want {
    const char* title;
    const char* tooltip;
    bool disabled;
  };
  // The version is the build's (CMake's project version).
  const std::string title = std::string("Tovrin Print Agent ") + base::ProgramVersion();
  const Want want[] = {
      {title.c_str(), "", true},
      {"Checking service…", "Current state of the print service", true},
      {nullptr, nullptr, false},
      {"Printers", "Printers available to this PC", false},
      {"Refresh printer list", "Re-read printers from Windows", false},
      {"Scan network for printers", "Search the local network for printers on port 9100", false},
      {nullptr, nullptr, false},
      {"Test print…", "Send a test page to the default printer", false},
      {"View log", "Open the agent log file", false},
      {"Open settings folder", "Open the folder holding config.json", false},
      {nullptr, nullptr, false},
      {"Restart print service", "Requires administrator rights", false},
      {"Quit", "Close the tray icon (printing keeps working)", false},
  };
  auto entries = lib_.Entries();
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!want[i].title) {
      EXPECT_EQ(entries[i], nullptr) << i;
      continue;
    }
    ASSERT_NE(entries[i], nullptr) << i;
    EntryState s = entries[i]->State();
    EXPECT_EQ(s.title, want[i].title);
    EXPECT_EQ(s.tooltip, want[i].tooltip);
    EXPECT_EQ(s.disabled, want[i].disabled) << s.title;
    EXPECT_FALSE(s.hidden);
    EXPECT_EQ(entries[i]->Subs().size(), i == 3 ? tray::kPrinterSlots : 0u) << s.title;
  }
  for (const EntryState& s : SlotStates()) {
    EXPECT_TRUE(s.hidden);
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.tooltip, "");
  }
  ASSERT_TRUE(Eventually([&] { return lib_.Icon() == "BLUE-ICO"; }));
}

// Running, unreadable and stopped, in the order an agent might go through
// them: the unreadable state keeps the last printers, the stopped one
// empties them.
TEST_F(TrayTest, DisplayStates) {
  SetPrinters(Named({"Alpha", "Beta"}));
  Start();
  using tray_test::StubReply;
  struct Step {
    const char* what;
    StubReply ping;
    StubReply list;
    std::string icon, tooltip, status;
    size_t visible, printers;
    std::string logged;  // the cause in the log line, if any
  };
  const std::string two = ListJSON(Named({"Alpha", "Beta"}));
  const Step steps[] = {
      {"running", {200, "{}"}, {200, two}, "BLUE-ICO", "Tovrin Print Agent — 2 printer(s)", "● Running — 2 printer(s)", 2, 2,
       ""},
      {"unreadable", {200, "{}"}, {200, "<html>proxy</html>"}, "GREY-ICO", "Tovrin Print Agent — cannot read printers",
       "● Running, but printer list unavailable", 2, 2, "invalid JSON at offset 0: Invalid value."},
      {"ping 403", {403, "forbidden"}, {200, two}, "RED-ICO", "Tovrin Print Agent — service not running",
       "● Print service is NOT running", 0, 0, ""},
      {"unreadable after stopped", {200, "{}"}, {500, "{\"error\":1}"}, "GREY-ICO",
       "Tovrin Print Agent — cannot read printers", "● Running, but printer list unavailable", 0, 0,
       "json: expected an array of printers, not object"},
      {"running, empty", {200, "{}"}, {200, "null"}, "BLUE-ICO", "Tovrin Print Agent — 0 printer(s)",
       "● Running — 0 printer(s)", 0, 0, ""},
  };
  const std::string failed = "tray: fetch printers failed: GET " + client_.URL("/printers/v2") + ": reply is not a printer list: ";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    stub_.Set("/ping", s.ping);
    stub_.Set("/printers/v2", s.list);
    size_t before = LogCount(failed + s.logged);
    tray_->refresh();
    EXPECT_EQ(lib_.Icon(), s.icon);
    EXPECT_EQ(lib_.Tooltip(), s.tooltip);
    EXPECT_EQ(Status().title, s.status);
    EXPECT_TRUE(Status().disabled);
    EXPECT_EQ(VisibleSlots(), s.visible);
    EXPECT_EQ(tray_->printersNow().size(), s.printers);
    if (!s.logged.empty()) {
      EXPECT_EQ(LogCount(failed + s.logged), before + 1) << Log();
    }
  }
  EXPECT_EQ(Log().find("tray: fetch printers failed", Log().find(steps[3].logged)), std::string::npos);
  // The agent gone altogether.
  stub_.Stop();
  tray_->refresh();
  EXPECT_EQ(lib_.Icon(), "RED-ICO");
  EXPECT_EQ(Status().title, "● Print service is NOT running");
}

TEST_F(TrayTest, MoreThanTwentyFourPrinters) {
  std::vector<PrinterInfo> many;
  for (int i = 0; i < 30; ++i) many.push_back({fmt::format("P{:02}", i), "windows", fmt::format("USB{:03}", i), "ready", false, ""});
  SetPrinters(many);
  Start();  // two refreshes: the loop's and ours
  tray_->refresh();
  EXPECT_EQ(lib_.Tooltip(), "Tovrin Print Agent — 30 printer(s)");
  EXPECT_EQ(Status().title, "● Running — 30 printer(s)");
  auto slots = SlotStates();
  ASSERT_EQ(slots.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_FALSE(slots[i].hidden);
    EXPECT_EQ(slots[i].title, many[i].Name);
    EXPECT_EQ(slots[i].tooltip, many[i].Port);
  }
  EXPECT_EQ(tray_->printersNow().size(), 30u);
  EXPECT_EQ(LogCount("tray: 30 printers exceeds 24 menu slots — extra hidden"), 3u);

  SetPrinters(Named({"Only"}));
  tray_->refresh();
  EXPECT_EQ(VisibleSlots(), 1u);
  EXPECT_EQ(SlotStates()[0].title, "Only");
  EXPECT_EQ(LogCount("tray: 30 printers exceeds 24 menu slots — extra hidden"), 3u);
}

TEST_F(TrayTest, SlotTitlesAndCheckMarks) {
  const std::vector<PrinterInfo> printers = {
      {"Zebra", "windows", "USB001", "ready", true, ""},
      {"Receipt", "network", "10.0.0.7:9100", "ready", false, "10.0.0.7:9100"},
      {"Pinned", "network", "10.0.0.8:9100", "pinned", false, "10.0.0.8:9100"},
      {"Office", "windows", "LPT1:", "paused", true, ""},
      {"Plain", "", "", "", false, ""},
      {"Odd", "Network", "", "Ready", false, ""},
      {"Dock", "network", "10.0.0.9:9100", "pinned", false, "10.0.0.9:9100", "paper out", "zpl"},
  };
  const std::vector<std::string> titles = {
      "Zebra", "Receipt  (network)", "Pinned  (network)  — pinned", "Office  — paused", "Plain", "Odd  — Ready",
      "Dock (ZPL)  (network)  — paper out",
  };
  SetPrinters(printers);
  struct Case {
    std::string defaultPrinter;
    std::vector<bool> checked;
  };
  const Case cases[] = {
      {"", {true, false, false, true, false, false, false}},  // the agent's default flags
      {"Receipt", {false, true, false, false, false, false, false}},
      {"receipt", {false, false, false, false, false, false, false}},  // letter case counts
      {"Gone", {false, false, false, false, false, false, false}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE("default_printer=" + c.defaultPrinter);
    SetDefaultPrinter(c.defaultPrinter);
    tray_->refresh();
    auto slots = SlotStates();
    for (size_t i = 0; i < printers.size(); ++i) {
      EXPECT_EQ(slots[i].title, titles[i]);
      EXPECT_EQ(slots[i].tooltip, printers[i].Port);
      EXPECT_FALSE(slots[i].hidden);
      EXPECT_EQ(slots[i].checked, c.checked[i]) << titles[i];
    }
    EXPECT_EQ(VisibleSlots(), printers.size());
  }
}

TEST(TrayPrinterTitle, StateAndLanguageOfNetworkPrinters) {
  struct Case {
    PrinterInfo printer;
    std::string title;
  };
  auto net = [](std::string state, std::string language) {
    return PrinterInfo{"Kitchen", "network", "10.0.0.7:9100", "pinned", false, "10.0.0.7:9100", state, language};
  };
  const Case cases[] = {
      {net("paper out", ""), "Kitchen  (network)  — paper out"},
      {net("cover open", "escpos"), "Kitchen  (network)  — cover open"},
      {net("paper near end", ""), "Kitchen  (network)  — paper near end"},
      {net("offline", "tspl"), "Kitchen (TSPL)  (network)  — offline"},
      // Nothing to do: the list's own status stays as it was.
      {net("ready", ""), "Kitchen  (network)  — pinned"},
      {net("unknown", "zpl"), "Kitchen (ZPL)  (network)  — pinned"},
      {net("", "EPL"), "Kitchen (EPL)  (network)  — pinned"},
      {net("", "cpcl"), "Kitchen (CPCL)  (network)  — pinned"},
      {net("", "pcl"), "Kitchen  (network)  — pinned"},
      {PrinterInfo{"Dock", "network", "", "ready", false, "", "", "zpl"}, "Dock (ZPL)  (network)"},
      {PrinterInfo{"Office", "windows", "USB001", "paused", false, ""}, "Office  — paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer.State + "/" + c.printer.Language);
    EXPECT_EQ(tray::PrinterTitle(c.printer), c.title);
  }
}

TEST(TrayAttention, OnlyAPrintingPrinterThatStops) {
  struct Case {
    std::string before, now, text;  // text empty: no balloon
  };
  const Case cases[] = {
      {"ready", "paper out", "Kitchen is out of paper"},
      {"ready", "cover open", "Kitchen has its cover open"},
      {"ready", "offline", "Kitchen is offline"},
      {"paper near end", "paper out", "Kitchen is out of paper"},
      {"ready", "ribbon out", "Kitchen is out of ribbon"},
      {"ready", "ready", ""},
      {"ready", "paper near end", ""},  // it still prints
      {"ready", "unknown", ""},
      {"ready", "", ""},
      {"paper out", "paper out", ""},  // told once
      {"paper out", "cover open", ""},
      {"offline", "ready", ""},
      {"unknown", "paper out", ""},  // not seen printing
      {"", "paper out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.now);
    auto text = tray::AttentionText("Kitchen", c.before, c.now);
    EXPECT_EQ(text.value_or(""), c.text);
  }
}

// The balloon follows the printer the check mark shows, one per stop.
TEST_F(TrayTest, ADefaultPrinterThatStopsShowsOneBalloon) {
  auto list = [](const std::string& kitchen, const std::string& bar, bool barDefault = false) {
    return std::vector<PrinterInfo>{
        {"Kitchen", "network", "10.0.0.7:9100", "pinned", !barDefault, "10.0.0.7:9100", kitchen},
        {"Bar", "network", "10.0.0.8:9100", "pinned", barDefault, "10.0.0.8:9100", bar},
    };
  };
  SetPrinters(list("ready", "ready"));
  Start();
  const std::string kitchenOut = "Printer needs attention: Kitchen is out of paper";
  struct Step {
    std::string what;
    std::vector<PrinterInfo> printers;
    std::string defaultPrinter;
    std::vector<std::string> balloons;  // all so far
  };
  const Step steps[] = {
      {"another printer stops", list("ready", "paper out"), "", {}},
      {"the default stops", list("paper out", "paper out"), "", {kitchenOut}},
      {"and stays stopped", list("paper out", "paper out"), "", {kitchenOut}},
      {"prints again", list("ready", "ready"), "", {kitchenOut}},
      {"stops again", list("cover open", "ready"), "", {kitchenOut, "Printer needs attention: Kitchen has its cover open"}},
      {"the settings choose Bar", list("ready", "ready"), "Bar", {kitchenOut, "Printer needs attention: Kitchen has its cover open"}},
      {"Bar stops", list("ready", "offline"), "Bar",
       {kitchenOut, "Printer needs attention: Kitchen has its cover open", "Printer needs attention: Bar is offline"}},
      // A printer first seen stopped, once it is the default, was not seen to stop.
      {"back to Kitchen, stopped", list("offline", "ready", false), "",
       {kitchenOut, "Printer needs attention: Kitchen has its cover open", "Printer needs attention: Bar is offline"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    SetPrinters(step.printers);
    SetDefaultPrinter(step.defaultPrinter);
    tray_->refresh();
    EXPECT_EQ(lib_.Balloons(), step.balloons);
  }
  EXPECT_EQ(LogCount("tray: Bar is offline"), 1u);
}

TEST_F(TrayTest, PrinterClickSetsTheAgentsDefault) {
  SetPrinters(Named({"Alpha", "Bé \"2\""}));
  stub_.Set("/config", {200, "{}"});
  Start();
  size_t lists = stub_.Count("/printers/v2");
  ASSERT_TRUE(Slots()[1]->Click());
  ASSERT_TRUE(Eventually([&] { return stub_.Count("/printers/v2") > lists; }));
  auto seen = stub_.Seen();
  auto post = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/config"; });
  ASSERT_NE(post, seen.end());
  EXPECT_EQ(post->body, R"({"default_printer":"Bé \"2\""})");
  EXPECT_EQ(LogCount(R"(tray: default printer set to "Bé \"2\"")"), 1u);
  EXPECT_TRUE(Boxes().empty());

  // A hidden slot's click does nothing.
  tray_->onPrinterClicked(5);
  EXPECT_EQ(stub_.Count("/config"), 1u);
}

// A default printer that the administrator's policy sets is the one checked
// and test-printed; every printer entry is greyed with the reason and a
// click on one asks nothing of the agent. Without the policy, as before.
TEST_F(TrayTest, ADefaultPrinterSetByThePolicyIsGreyed) {
  SetPrinters(Named({"Alpha", "Beta"}));
  SetDefaultPrinter("Alpha");
  stub_.Set("/config", {200, "{}"});
  stub_.Set("/test-print", {200, "{}"});
  Start();
  config::Policy policy;
  policy.DefaultPrinter = "Beta";
  SetPolicy(policy);
  tray_->refresh();
  auto slots = SlotStates();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(slots[i].disabled) << i;
    EXPECT_EQ(slots[i].tooltip, tray::kManagedDefault) << i;
  }
  EXPECT_FALSE(slots[0].checked);
  EXPECT_TRUE(slots[1].checked);
  EXPECT_FALSE(Slots()[0]->Click());
  tray_->doTestPrint();
  EXPECT_EQ(stub_.Seen().back().body, tray::PrinterBody("printer", "Beta"));

  SetPolicy({});
  tray_->refresh();
  slots = SlotStates();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(slots[i].disabled) << i;
    EXPECT_EQ(slots[i].tooltip, i == 0 ? "PORT-Alpha" : "PORT-Beta");
  }
  EXPECT_TRUE(slots[0].checked);
  EXPECT_EQ(stub_.Count("/config"), 0u);
  ASSERT_TRUE(Slots()[1]->Click());
  EXPECT_TRUE(Eventually([&] { return stub_.Count("/config") == 1u; }));
}

TEST_F(TrayTest, PrinterClickFailures) {
  SetPrinters(Named({"Alpha"}));
  Start();
  const std::string hint =
      "\n\nCheck that the print service is running — right-click this icon and choose \"Restart print service\".";
  stub_.Set("/config", {400, "invalid settings: bad value\n"});
  tray_->onPrinterClicked(0);
  // The agent stops; the slots still show the last list until the next refresh.
  stub_.Stop();
  ASSERT_TRUE(Slots()[0]->Click());
  ASSERT_TRUE(WaitBoxes(2));
  const std::vector<Box> want = {
      {"Tovrin Print Agent", "Could not save the default printer:\n\ninvalid settings: bad value" + hint, BoxIcon::kError},
      {"Tovrin Print Agent",
       "Could not save the default printer:\n\nPOST " + client_.URL("/config") + ": connection refused" + hint,
       BoxIcon::kError},
  };
  EXPECT_EQ(Boxes(), want);
  EXPECT_EQ(Log().find("default printer set"), std::string::npos);
}

TEST_F(TrayTest, TestPrintPicksThePrinter) {
  stub_.Set("/test-print", {200, "{}"});
  struct Case {
    const char* what;
    std::string defaultPrinter;
    std::vector<PrinterInfo> printers;
    std::string want;  // empty: no printer
  };
  auto withDefaults = Named({"A", "B", "C"});
  withDefaults[1].Default = withDefaults[2].Default = true;
  const Case cases[] = {
      {"the settings name one", "Settings Pick", withDefaults, "Settings Pick"},
      {"first marked default", "", withDefaults, "B"},
      {"first printer", "", Named({"A", "B"}), "A"},
      {"none at all", "", {}, ""},
  };
  SetPrinters({});
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDefaultPrinter(c.defaultPrinter);
    SetPrinters(c.printers);
    tray_->refresh();
    size_t before = Boxes().size();
    size_t posts = stub_.Count("/test-print");
    tray_->doTestPrint();
    ASSERT_EQ(Boxes().size(), before + 1);
    if (c.want.empty()) {
      EXPECT_EQ(Boxes().back(), (Box{"Test print", "No printer is available to test.", BoxIcon::kError}));
      EXPECT_EQ(stub_.Count("/test-print"), posts);
    } else {
      EXPECT_EQ(Boxes().back(), (Box{"Test print", "Test page sent to:\n\n" + c.want, BoxIcon::kInformation}));
      EXPECT_EQ(stub_.Seen().back().body, tray::PrinterBody("printer", c.want));
    }
  }
}

TEST_F(TrayTest, TestPrintFailuresAndTheMenuEntry) {
  SetPrinters(Named({"Lbl"}));
  Start();
  stub_.Set("/test-print", {404, "printer \"Lbl\" not found — installed printers: []\n"});
  ASSERT_TRUE(Entry("Test print…")->Click());
  ASSERT_TRUE(WaitBoxes(1));
  EXPECT_EQ(Boxes().back(), (Box{"Test print failed", "Printer: Lbl\n\nprinter \"Lbl\" not found — installed printers: []",
                                 BoxIcon::kError}));
  stub_.Stop();
  tray_->doTestPrint();  // the last list still names the printer
  EXPECT_EQ(Boxes().back(),
            (Box{"Test print failed", "Printer: Lbl\n\nPOST " + client_.URL("/test-print") + ": connection refused",
                 BoxIcon::kError}));
}

TEST_F(TrayTest, NoPrinterRightAfterStartWithTheAgentDown) {
  stub_.Stop();
  Start();
  EXPECT_EQ(lib_.Icon(), "RED-ICO");
  EXPECT_EQ(lib_.Tooltip(), "Tovrin Print Agent — service not running");
  EXPECT_EQ(VisibleSlots(), 0u);
  ASSERT_TRUE(Entry("Test print…")->Click());
  ASSERT_TRUE(WaitBoxes(1));
  EXPECT_EQ(Boxes().back(), (Box{"Test print", "No printer is available to test.", BoxIcon::kError}));
}

TEST_F(TrayTest, NetworkScan) {
  Start();
  stub_.Set("/discover", {200, ListJSON(Named({"10.0.0.5:9100", "10.0.0.6:9100"}))});
  size_t pings = stub_.Count("/ping");
  ASSERT_TRUE(Entry("Scan network for printers")->Click());
  ASSERT_TRUE(WaitBoxes(1));
  EXPECT_EQ(Boxes().back(), (Box{"Network scan", "Found 2 network printer(s).\n\nThey now appear in the Printers menu.",
                                 BoxIcon::kInformation}));
  EXPECT_GT(stub_.Count("/ping"), pings);  // refreshed before the box

  stub_.Set("/discover", {500, "not a list"});
  tray_->doScan();
  EXPECT_EQ(Boxes().back(), (Box{"Network scan", "Found 0 network printer(s).\n\nThey now appear in the Printers menu.",
                                 BoxIcon::kInformation}));
  stub_.Stop();
  tray_->doScan();
  EXPECT_EQ(Boxes().back(),
            (Box{"Network scan", "Could not scan: GET " + client_.URL("/discover") + ": connection refused", BoxIcon::kError}));
}

TEST_F(TrayTest, RestartService) {
  const std::string tail =
      "\n\nRight-click the Tovrin tray icon from an administrator account, or restart 'Tovrin Print Agent' from "
      "services.msc.";
  struct Case {
    const char* what;
    base::Result<tray::CommandResult> result;
    Box want;
    bool refreshed;
  };
  const Case cases[] = {
      {"denied",
       tray::CommandResult{2, " \r\nSystem error 5 has occurred.\r\n\r\nAccess is denied.\r\n\r\n"},
       {"Restart print service", "Could not restart the service:\n\nSystem error 5 has occurred.\r\n\r\nAccess is denied." + tail,
        BoxIcon::kError},
       false},
      {"cannot start", base::Fail("cannot start \"cmd\": file not found"),
       {"Restart print service", "Could not restart the service:\n\ncannot start \"cmd\": file not found" + tail,
        BoxIcon::kError},
       false},
      {"done", tray::CommandResult{0, "The service was started successfully.\r\n"},
       {"Restart print service", "The print service was restarted.", BoxIcon::kInformation},
       true},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commandResult_ = c.result;
    size_t before = Boxes().size();
    size_t pings = stub_.Count("/ping");
    tray_->doRestartService();
    ASSERT_EQ(Boxes().size(), before + 1);
    EXPECT_EQ(Boxes().back(), c.want);
    // A refresh comes between the command and the box only when it worked.
    EXPECT_EQ(stub_.Count("/ping") > pings, c.refreshed);
    std::lock_guard lock(mu_);
    EXPECT_EQ(commands_.back(),
              "C:\\Windows\\system32\\cmd.exe|/c|C:\\Windows\\system32\\net.exe stop TovrinPrintAgent && "
              "C:\\Windows\\system32\\net.exe start TovrinPrintAgent");
  }
  // Through the menu.
  ASSERT_TRUE(Entry("Restart print service")->Click());
  ASSERT_TRUE(WaitBoxes(4));
  EXPECT_EQ(Boxes().back().text, "The print service was restarted.");
}

TEST(TrayRestartCommand, StartsCmdAndNetFromTheSystemFolderOnly) {
  auto c = tray::RestartCommand("D:\\WINNT\\System32");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->program, "D:\\WINNT\\System32\\cmd.exe");
  EXPECT_EQ(c->args, (std::vector<std::string>{"/c", "D:\\WINNT\\System32\\net.exe stop TovrinPrintAgent && "
                                                     "D:\\WINNT\\System32\\net.exe start TovrinPrintAgent"}));
  // Nothing that cmd would read as more than a path runs at all.
  for (const char* folder : {"", "C:\\Win dows\\System32", "C:\\x&calc", "C:\\\"x"}) {
    SCOPED_TRACE(folder);
    EXPECT_FALSE(tray::RestartCommand(folder));
  }
}

TEST_F(TrayTest, AnotherProgramOnTheAgentsAddressIsNotTheService) {
  std::atomic<bool> squatted{true};
  client_.SetGuard([&]() -> base::Status {
    if (squatted) return base::Fail("port 9100 is held by evil.exe (pid 4242), not by the print service");
    return {};
  });
  SetPrinters(Named({"Alpha"}));
  Start();
  EXPECT_EQ(lib_.Icon(), "RED-ICO");
  EXPECT_EQ(lib_.Tooltip(),
            "Tovrin Print Agent — service not running: port 9100 is held by evil.exe (pid 4242), not by the print "
            "service");
  EXPECT_EQ(Status().title,
            "● Print service is NOT running — port 9100 is held by evil.exe (pid 4242), not by the print service");
  EXPECT_EQ(VisibleSlots(), 0u);
  // Nothing is sent to it, by the refresh or by an action.
  tray_->doTestPrint();
  EXPECT_EQ(stub_.Count("/ping"), 0u);
  EXPECT_EQ(stub_.Count("/test-print"), 0u);
  ASSERT_FALSE(Boxes().empty());
  EXPECT_EQ(Boxes().back().text.find("No printer is available"), 0u) << Boxes().back().text;
  EXPECT_EQ(client_.TestPrint("Alpha").error().message(),
            "POST " + client_.URL("/test-print") +
                ": port 9100 is held by evil.exe (pid 4242), not by the print service");
  EXPECT_EQ(stub_.Count("/test-print"), 0u);

  squatted = false;  // the service holds it again
  tray_->refresh();
  EXPECT_EQ(lib_.Icon(), "BLUE-ICO");
  EXPECT_EQ(VisibleSlots(), 1u);
}

TEST_F(TrayTest, OpenLogAndSettingsFolder) {
  Start();
  ASSERT_TRUE(Entry("View log")->Click());
  ASSERT_TRUE(Entry("Open settings folder")->Click());
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 2; }));
  std::string sep = dir_.File("x").substr(dir_.Path().size(), 1);
  EXPECT_EQ(Opened(), (std::vector<std::string>{dir_.Path() + sep + "print-agent.log", dir_.Path()}));
}

TEST_F(TrayTest, QuitEndsTheLoopOnce) {
  SetPrinters(Named({"Alpha"}));
  std::thread running([&] { RunTray(); });
  ASSERT_TRUE(Eventually([&] { return lib_.Find("Quit") != nullptr && lib_.Icon() == "BLUE-ICO"; }));
  ASSERT_TRUE(lib_.Find("Quit")->Click());
  running.join();
  EXPECT_EQ(lib_.Quits(), 1);
  EXPECT_EQ(LogCount("tray: exiting"), 1u);
  // The icon is gone, and the tray itself takes no click any more.
  EXPECT_FALSE(lib_.Find("Refresh printer list")->Click());
  for (FakeEntry* e : {lib_.Find("Refresh printer list"), lib_.Find("View log"), Slots()[0], lib_.Find("Quit")}) {
    EXPECT_EQ(tray_->onClick(e), e == lib_.Find("Quit")) << e->State().title;
  }
  EXPECT_EQ(lib_.Quits(), 1);
  EXPECT_TRUE(Opened().empty());
}

// While the agent holds a test print, the icon's thread stays free: a quick
// action is done before its click returns, the same slow action again is
// refused with its title saying why, other slow ones wait their turn once
// each, and all run in the order they came once the agent answers.
TEST_F(TrayTest, ClicksWhileASlowActionRuns) {
  SetPrinters(Named({"Alpha", "Beta"}));
  stub_.Set("/test-print", {200, "{}"});
  stub_.Set("/discover", {200, "[]"});
  stub_.Set("/config", {200, "{}"});
  Start();
  const auto entries = lib_.Entries();
  FakeEntry *refresh = entries.at(4), *scan = entries.at(5), *test = entries.at(7), *restart = entries.at(11);
  stub_.Hold("/test-print");
  ASSERT_TRUE(test->Click());
  ASSERT_TRUE(Eventually([&] { return stub_.Count("/test-print") == 1; }));
  EXPECT_EQ(test->State().title, tray::kTestTitle + tray::kRunning);

  ASSERT_TRUE(Entry("Open settings folder")->Click());
  EXPECT_EQ(Opened(), std::vector<std::string>{dir_.Path()});

  EXPECT_FALSE(test->Click());
  EXPECT_EQ(LogCount("tray: \"Test print…\" is under way already: click refused"), 1u);
  EXPECT_TRUE(scan->Click());
  EXPECT_FALSE(scan->Click());
  EXPECT_EQ(scan->State().title, tray::kScanTitle + tray::kWaiting);
  EXPECT_EQ(test->State().title, tray::kTestTitle + tray::kRunning);
  EXPECT_EQ(restart->State().title, tray::kRestartTitle);
  // Two refreshes waiting are one; of two printer choices the later counts.
  EXPECT_TRUE(refresh->Click());
  EXPECT_TRUE(refresh->Click());
  EXPECT_TRUE(Slots()[0]->Click());
  EXPECT_TRUE(Slots()[1]->Click());
  EXPECT_EQ(PathsFrom("/test-print"), std::vector<std::string>{"/test-print"});

  stub_.Release("/test-print");
  const std::vector<std::string> want = {
      "/test-print",
      "/discover", "/ping", "/printers/v2",  // the scan and its refresh
      "/ping", "/printers/v2",               // the refresh
      "/config", "/ping", "/printers/v2",    // the printer choice and its refresh
  };
  ASSERT_TRUE(Eventually([&] { return PathsFrom("/test-print").size() >= want.size(); }));
  EXPECT_EQ(PathsFrom("/test-print"), want);
  auto seen = stub_.Seen();
  auto post = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/config"; });
  EXPECT_EQ(post->body, R"({"default_printer":"Beta"})");
  ASSERT_TRUE(WaitBoxes(2));
  EXPECT_EQ(Boxes()[0], (Box{"Test print", "Test page sent to:\n\nAlpha", BoxIcon::kInformation}));
  EXPECT_EQ(Boxes()[1].caption, "Network scan");
  ASSERT_TRUE(Eventually([&] { return scan->State().title == tray::kScanTitle; }));
  EXPECT_EQ(test->State().title, tray::kTestTitle);
  // Done with, a test print can be asked for again.
  ASSERT_TRUE(test->Click());
  ASSERT_TRUE(WaitBoxes(3));
}

// Quit while a test print hangs on the agent and a scan waits: the icon's
// thread ends at once; the tray, when it goes, waits for the test print to
// end, and the scan never runs.
TEST_F(TrayTest, QuitWhileASlowActionRuns) {
  SetPrinters(Named({"Alpha"}));
  stub_.Set("/test-print", {200, "{}"});
  std::thread running([&] { RunTray(); });
  ASSERT_TRUE(Eventually([&] { return lib_.Find("Quit") != nullptr && lib_.Icon() == "BLUE-ICO"; }));
  stub_.Hold("/test-print");
  ASSERT_TRUE(lib_.Find(tray::kTestTitle)->Click());
  ASSERT_TRUE(Eventually([&] { return stub_.Count("/test-print") == 1; }));
  ASSERT_TRUE(lib_.Find(tray::kScanTitle)->Click());
  ASSERT_TRUE(lib_.Find("Quit")->Click());
  running.join();  // while the agent still holds the test print
  EXPECT_EQ(LogCount("tray: exiting"), 1u);

  std::atomic<bool> gone{false};
  std::thread going([&, t = tray_.release()] {
    delete t;
    gone = true;
  });
  EXPECT_FALSE(Eventually([&] { return gone.load(); }, 200ms));  // held by its worker
  EXPECT_TRUE(Boxes().empty());
  stub_.Release("/test-print");
  going.join();
  EXPECT_EQ(Boxes(), (std::vector<Box>{{"Test print", "Test page sent to:\n\nAlpha", BoxIcon::kInformation}}));
  EXPECT_EQ(stub_.Count("/discover"), 0u);
}

TEST_F(TrayTest, RefreshEntryAndTicker) {
  Start(true, tray::Timing{50ms, 10ms});
  ASSERT_TRUE(Eventually([&] { return stub_.Count("/ping") >= 5; }));  // ticks
  SetPrinters(Named({"New"}));
  ASSERT_TRUE(Entry("Refresh printer list")->Click());
  ASSERT_TRUE(Eventually([&] { return SlotStates()[0].title == "New"; }));
}

// A refresh that takes many tick periods leaves one tick waiting, not all
// of those that passed meanwhile.
TEST_F(TrayTest, TicksAreNotStoredUp) {
  const auto period = 50ms;
  const auto stall = 1000ms;
  Start(true, tray::Timing{period, 10ms});
  stub_.Set("/ping", {200, "{}", stall});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : stub_.Seen()) {
      if (r.path == "/ping" && r.delay == stall) return true;
    }
    return false;
  }));
  stub_.Set("/ping", {200, "{}"});
  std::chrono::steady_clock::time_point stalledAt{};
  for (const auto& r : stub_.Seen()) {
    if (r.path == "/ping" && r.delay == stall) stalledAt = r.at;
  }
  const auto windowStart = stalledAt + stall;
  const auto windowEnd = windowStart + 4 * period;
  std::this_thread::sleep_until(windowEnd + 100ms);
  size_t inWindow = 0;
  for (const auto& r : stub_.Seen()) inWindow += r.path == "/ping" && r.at >= windowStart && r.at < windowEnd;
  // One waiting tick and at most four regular ones; stored-up ticks would
  // give twenty more.
  EXPECT_LE(inWindow, 6u);
  EXPECT_GE(inWindow, 1u);
}

// Refreshes on several threads at once, each against whatever the agent
// says at that moment: what the menu shows afterwards is one whole outcome.
TEST_F(TrayTest, ConcurrentRefreshesLeaveOneWholeState) {
  Start();
  // Every request gets another answer: refreshes running side by side come
  // to different outcomes and apply them at the same time.
  const std::vector<std::string> lists = {ListJSON(Named({"A"})), ListJSON(Named({"A", "B", "C"})), "[]"};
  std::mt19937 rng(7);
  stub_.SetDynamic("/ping", [&] {
    return tray_test::StubReply{rng() % 3 == 0 ? 500 : 200, "{}", std::chrono::milliseconds(rng() % 3)};
  });
  stub_.SetDynamic("/printers/v2", [&] {
    return tray_test::StubReply{200, lists[rng() % lists.size()], std::chrono::milliseconds(rng() % 3)};
  });
  lib_.SetSlowness(100us);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2; ++i) tray_->refresh();
      });
    }
    for (auto& t : threads) t.join();

    auto slots = SlotStates();
    auto printers = tray_->printersNow();
    std::string icon = lib_.Icon();
    if (icon == "RED-ICO") {
      EXPECT_EQ(lib_.Tooltip(), "Tovrin Print Agent — service not running");
      EXPECT_EQ(Status().title, "● Print service is NOT running");
      EXPECT_TRUE(printers.empty());
      EXPECT_EQ(VisibleSlots(), 0u);
    } else {
      ASSERT_EQ(icon, "BLUE-ICO");
      EXPECT_EQ(lib_.Tooltip(), fmt::format("Tovrin Print Agent — {} printer(s)", printers.size()));
      EXPECT_EQ(Status().title, fmt::format("● Running — {} printer(s)", printers.size()));
      EXPECT_EQ(VisibleSlots(), printers.size());
      for (size_t i = 0; i < printers.size(); ++i) EXPECT_EQ(slots[i].title, printers[i].Name);
    }
  }
}

}  // namespace
