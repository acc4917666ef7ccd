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
#include <optional>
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

// The title of a printer's entry: its name, "(ZPL)" and the like for a
// label printer, "(network)" for a network printer, and what keeps it from
// printing when there is something ("Kitchen  (network)  — paper out").
std::string PrinterTitle(const PrinterInfo& p);

// The title of the balloon that tells of a default printer that stopped.
inline const std::string kAttentionTitle = "Printer needs attention";

// AttentionText is the balloon's text when the default printer named name
// went from before to now, two of its states as the agent reports them: a
// printer that was printing (ready, or nearly out of paper) and now refuses
// jobs ("Kitchen is out of paper"). Nothing for any other change, so that a
// state that stays is told once, and a printer that was already stopped or
// unknown when the tray first saw it is not reported as a change.
std::optional<std::string> AttentionText(const std::string& name, const std::string& before, const std::string& now);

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
  // notifyIfStopped tells with a balloon when the default printer has just
  // stopped. Runs with displayMu_ held.
  void notifyIfStopped(const std::vector<PrinterInfo>& list, const std::string& defaultPrinter);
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
  // The default printer and its state at the latest successful read, to
  // tell when it stops. Guarded by displayMu_.
  std::string watchedName_;
  std::string watchedState_;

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
