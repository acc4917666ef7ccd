// Clicks on the menu and the actions behind the entries.
#include <algorithm>
#include <optional>
#include <thread>

#include "cmd/tray/tray.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace tray {

namespace {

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

bool Tray::onClick(MenuEntry* entry) {
  if (entry == nullptr) return false;
  if (entry == quitItem) {
    if (!quitDone_.exchange(true)) {
      worker_.Close();
      library_.Quit();
    }
    return true;
  }
  if (quitDone_) return false;
  if (entry == settingsItem || entry == logItem) {
    if (system_.openPath) system_.openPath(entry == settingsItem ? dataDir_ : dataPath("print-agent.log"));
    return true;
  }
  // A refresh or a choice of printer that still waits gives way to the new
  // one: both ask for the same thing, the later one more up to date.
  if (entry == refreshItem) return worker_.Post("refresh", [this] { refresh(); }) != Worker::Admit::kClosed;
  if (entry == testItem) return startAction(testItem, kTestTitle, &Tray::doTestPrint);
  if (entry == discoverItem) return startAction(discoverItem, kScanTitle, &Tray::doScan);
  if (entry == restartItem) return startAction(restartItem, kRestartTitle, &Tray::doRestartService);
  for (size_t i = 0; i < kPrinterSlots; ++i) {
    if (entry != printerSlot[i]) continue;
    // Greyed: the agent would refuse the change anyway.
    if (defaultManaged_) return false;
    // The printer is the one the slot shows now: by the time the worker
    // gets to it a refresh may have changed the list.
    std::string name;
    {
      std::lock_guard lock(mu);
      if (i >= printers.size()) return false;
      name = printers[i].Name;
    }
    return worker_.Post("default printer", [this, name] { setDefaultPrinter(name); }) != Worker::Admit::kClosed;
  }
  return false;
}

// A second test print, scan or restart while one waits or runs would only
// repeat it; a user who clicks again is more likely impatient than asking
// for two. The entry's title tells that it is under way, and the click is
// refused.
bool Tray::startAction(MenuEntry* entry, const std::string& title, void (Tray::*action)()) {
  {
    std::lock_guard lock(underWayMu_);
    if (!underWay_.insert(entry).second) {
      logx::Logf("tray: {} is under way already: click refused", base::Quote(title));
      return false;
    }
    entry->SetTitle(title + kWaiting);
  }
  auto done = [this, entry, title] {
    std::lock_guard lock(underWayMu_);
    underWay_.erase(entry);
    entry->SetTitle(title);
  };
  auto job = [this, entry, title, action, done] {
    {
      std::lock_guard lock(underWayMu_);
      entry->SetTitle(title + kRunning);
    }
    (this->*action)();
    done();
  };
  if (worker_.Post(title, std::move(job)) == Worker::Admit::kClosed) {
    done();
    return false;
  }
  return true;
}

void Tray::onPrinterClicked(size_t slot) {
  std::string name;
  {
    std::lock_guard lock(mu);
    if (slot >= printers.size()) return;
    name = printers[slot].Name;
  }
  setDefaultPrinter(name);
}

void Tray::setDefaultPrinter(const std::string& name) {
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
  // The menu lists them by the time the box says so.
  refresh();
  if (system_.messageBox) {
    system_.messageBox("Network scan",
                       fmt::format("Found {} network printer(s).\n\nThey now appear in the Printers menu.", found->size()),
                       BoxIcon::kInformation);
  }
}

void Tray::doTestPrint() {
  std::string name = settings().DefaultPrinter;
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
