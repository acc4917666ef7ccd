// The menu loop and the actions behind the menu entries.
#include <algorithm>
#include <optional>

#include "cmd/tray/tray.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace tray {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kService = "TovrinPrintAgent";

}  // namespace

base::Result<Command> RestartCommand(const std::string& systemFolder) {
  if (systemFolder.empty()) return base::Fail("cannot find the system folder");
  // The path goes unquoted into cmd's own command line, where a blank, a
  // quote or one of cmd's operators would change what runs.
  if (systemFolder.find_first_of(" \t\"&|<>^%()") != std::string::npos) {
    return base::Errorf("cannot run commands from the system folder {}", base::Quote(systemFolder));
  }
  const std::string net = systemFolder + "\\net.exe";
  return Command{systemFolder + "\\cmd.exe",
                 {"/c", net + " stop " + kService + " && " + net + " start " + kService}};
}

void Tray::startAction(void (Tray::*action)()) {
  std::lock_guard lock(threadsMu_);
  // Actions that have ended are joined here, so the list stays short.
  std::erase_if(actions_, [](Action& a) {
    if (!a.done->load()) return false;
    a.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  actions_.push_back({std::thread([this, action, done] {
                        (this->*action)();
                        done->store(true);
                      }),
                      done});
}

void Tray::loop() {
  refresh();

  // The ticker keeps at most one tick waiting: a tick taken at time t makes
  // the next one the first period boundary after t, whatever was missed.
  const auto period = std::chrono::duration_cast<Clock::duration>(timing_.tick);
  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start + period;

  enum { kQuit, kRestart, kSettings, kLog, kTest, kDiscover, kRefresh };
  const std::vector<ClickQueue*> queues = {&quitItem->Clicks(),     &restartItem->Clicks(), &settingsItem->Clicks(),
                                           &logItem->Clicks(),      &testItem->Clicks(),    &discoverItem->Clicks(),
                                           &refreshItem->Clicks()};
  for (;;) {
    ClickWait w = ClickWait::Any(queues, nextTick);
    if (w.outcome == ClickWait::Outcome::kClosed) return;
    if (w.outcome == ClickWait::Outcome::kTimedOut) {
      const Clock::time_point taken = Clock::now();
      nextTick = start + period * ((taken - start) / period + 1);
      refresh();
      continue;
    }
    switch (w.index) {
      case kQuit:
        if (!quitDone_.exchange(true)) library_.Quit();
        return;
      case kRestart: startAction(&Tray::doRestartService); break;
      case kSettings:
        if (system_.openPath) system_.openPath(dataDir_);
        break;
      case kLog:
        if (system_.openPath) system_.openPath(dataPath("print-agent.log"));
        break;
      case kTest: startAction(&Tray::doTestPrint); break;
      case kDiscover: startAction(&Tray::doScan); break;
      case kRefresh: refresh(); break;
    }
  }
}

void Tray::slotTask(size_t slot) {
  for (;;) {
    ClickWait w = ClickWait::Any({&printerSlot[slot]->Clicks()});
    if (w.outcome == ClickWait::Outcome::kClosed) return;
    if (w.outcome == ClickWait::Outcome::kClicked) onPrinterClicked(slot);
  }
}

void Tray::onPrinterClicked(size_t slot) {
  std::string name;
  {
    std::lock_guard lock(mu);
    if (slot >= printers.size()) return;
    name = printers[slot].Name;
  }
  if (auto s = client_.SetDefaultPrinter(name); !s) {
    if (system_.messageBox) {
      system_.messageBox("Tovrin Print Agent",
                         "Could not save the default printer:\n\n" + s.error().message() +
                             "\n\nCheck that the print service is running — right-click this "
                             "icon and choose \"Restart print service\".",
                         BoxIcon::kError);
    }
    return;
  }
  logx::Logf("tray: default printer set to {}", base::Quote(name));
  refresh();
}

void Tray::doScan() {
  auto found = client_.Rediscover();
  if (!found) {
    if (system_.messageBox) system_.messageBox("Network scan", "Could not scan: " + found.error().message(), BoxIcon::kError);
    return;
  }
  if (system_.messageBox) {
    system_.messageBox("Network scan",
                       fmt::format("Found {} network printer(s).\n\nThey now appear in the Printers menu.", found->size()),
                       BoxIcon::kInformation);
  }
  refresh();
}

void Tray::doTestPrint() {
  std::string name = config::LoadFrom(dataPath("config.json")).DefaultPrinter;
  if (name.empty()) {
    std::lock_guard lock(mu);
    auto it = std::find_if(printers.begin(), printers.end(), [](const PrinterInfo& p) { return p.Default; });
    if (it != printers.end()) {
      name = it->Name;
    } else if (!printers.empty()) {
      name = printers.front().Name;
    }
  }
  auto box = [this](const std::string& caption, const std::string& text, BoxIcon icon) {
    if (system_.messageBox) system_.messageBox(caption, text, icon);
  };
  if (name.empty()) {
    box("Test print", "No printer is available to test.", BoxIcon::kError);
    return;
  }
  if (auto s = client_.TestPrint(name); !s) {
    box("Test print failed", fmt::format("Printer: {}\n\n{}", name, s.error()), BoxIcon::kError);
    return;
  }
  box("Test print", "Test page sent to:\n\n" + name, BoxIcon::kInformation);
}

void Tray::doRestartService() {
  std::optional<std::string> failure;
  if (!system_.runHidden) {
    failure = "";
  } else if (auto command = RestartCommand(system_.systemFolder); !command) {
    failure = command.error().message();
  } else if (auto r = system_.runHidden(command->program, command->args); !r) {
    // Nothing ran, so nothing was collected: the reason it couldn't start
    // is what the user reads.
    failure = r.error().message();
  } else if (r->exitCode != 0) {
    failure = r->output;
  }
  if (failure) {
    if (system_.messageBox) {
      system_.messageBox("Restart print service",
                         "Could not restart the service:\n\n" + std::string(base::TrimSpace(*failure)) +
                             "\n\nRight-click the Tovrin tray icon from an administrator account, "
                             "or restart 'Tovrin Print Agent' from services.msc.",
                         BoxIcon::kError);
    }
    return;
  }
  std::this_thread::sleep_for(timing_.restartPause);
  refresh();
  if (system_.messageBox) system_.messageBox("Restart print service", "The print service was restarted.", BoxIcon::kInformation);
}

}  // namespace tray
