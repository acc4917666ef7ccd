// The tray's state and behaviour: the menu built once at start, the refresh
// that keeps icon, tooltip, status line and printer slots up to date, and
// the actions behind the menu entries. Clicks come in on the icon's thread;
// what may take seconds runs on the one worker thread. Platform work goes
// through the icon library and System, the agent through AgentClient.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmd/tray/agent_client.h"
#include "cmd/tray/icon_library.h"
#include "cmd/tray/system.h"
#include "cmd/tray/worker.h"

namespace tray {

// The three icons as ICO file bytes.
struct Icons {
  std::string blue, red, grey;
};

// Waits that tests shorten.
struct Timing {
  std::chrono::milliseconds tick{10'000};          // the refresh period
  std::chrono::milliseconds restartPause{1'500};  // after a restart, before the refresh
};

inline constexpr size_t kPrinterSlots = 24;

// The entries whose action may take seconds. While such an action waits for
// the worker or runs, its entry's title ends in kWaiting or kRunning, and a
// further click on it is refused.
inline const std::string kTestTitle = "Test print…";
inline const std::string kScanTitle = "Scan network for printers";
inline const std::string kRestartTitle = "Restart print service";
inline const std::string kWaiting = "  — waiting";
// The tooltip of the printer entries while the administrator's policy sets
// the default printer (they are greyed then).
inline const std::string kManagedDefault = "The default printer is set by your administrator";
inline const std::string kRunning = "  — running";

// A program and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// RestartCommand stops and starts the service through cmd, with cmd and net
// named by their full path in systemFolder.
base::Result<Command> RestartCommand(const std::string& systemFolder);

class Tray {
 public:
  Tray(IconLibrary& library, AgentClient& client, System system, Icons icons, std::string dataDir,
       Timing timing = {});
  // Stops the worker and waits for the job it runs, if any.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // onReady builds the menu and starts the worker, which refreshes at once
  // and then at every tick.
  void onReady();
  // onClick acts on a click on one of the tray's entries. It runs on the
  // icon's thread and returns at once: opening a path and Quit happen here,
  // everything that asks the agent or runs a command goes to the worker.
  // False when the click is refused: a test print, scan or restart whose
  // entry says it waits or runs already, or any click once the tray quits.
  bool onClick(MenuEntry* entry);
  // onExit runs once when the icon goes away (Quit, log-off, shutdown): the
  // worker takes no more work.
  void onExit();

  // The worker runs these; they may also run on other threads at once.
  void refresh();
  void onPrinterClicked(size_t slot);
  void doTestPrint();
  void doRestartService();
  void doScan();

  // A copy of the printers of the latest successful read.
  std::vector<PrinterInfo> printersNow();

 private:
  bool startAction(MenuEntry* entry, const std::string& title, void (Tray::*action)());
  // settings reads the settings file with the administrator's policy over it.
  config::Config settings() const;
  void setDefaultPrinter(const std::string& name);
  std::string dataPath(const std::string& name) const;

  IconLibrary& library_;
  AgentClient& client_;
  System system_;
  Icons icons_;
  std::string dataDir_;
  Timing timing_;

  std::mutex mu;  // guards printers only
  std::vector<PrinterInfo> printers;

  // Each refresh applies its outcome to the icon and the menu in one piece,
  // so that concurrent refreshes leave what the last of them set.
  std::mutex displayMu_;

  MenuEntry* statusItem = nullptr;
  std::array<MenuEntry*, kPrinterSlots> printerSlot{};
  MenuEntry* testItem = nullptr;
  MenuEntry* refreshItem = nullptr;
  MenuEntry* discoverItem = nullptr;
  MenuEntry* logItem = nullptr;
  MenuEntry* settingsItem = nullptr;
  MenuEntry* restartItem = nullptr;
  MenuEntry* quitItem = nullptr;

  std::atomic<bool> quitDone_{false};
  // The latest refresh found the default printer set by the policy.
  std::atomic<bool> defaultManaged_{false};

  // The entries whose action waits or runs on the worker; each one's title
  // says so until the action has ended. Held while such a title changes.
  std::mutex underWayMu_;
  std::set<MenuEntry*> underWay_;

  // Last, so that it is gone before anything its jobs use.
  Worker worker_;
};

}  // namespace tray
