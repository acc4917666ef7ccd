// The tray's state and behaviour: the menu built once at start, the loop
// that keeps icon, tooltip, status line and printer slots up to date, and
// the actions behind the menu entries. Platform work goes through the icon
// library and System, the agent through AgentClient.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tray/agent_client.h"
#include "cmd/tray/icon_library.h"
#include "cmd/tray/system.h"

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
  // Closes the click queues of the tray's entries and waits for every thread
  // the tray started (the loop, the slot tasks, running actions).
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // onReady builds the menu, then starts the slot tasks and the menu loop.
  void onReady();
  // onExit runs once when the icon goes away (Quit, log-off, shutdown).
  void onExit();

  // The loop and the menu entries run these; they may run on several
  // threads at once.
  void refresh();
  void onPrinterClicked(size_t slot);
  void doTestPrint();
  void doRestartService();
  void doScan();

  // A copy of the printers of the latest successful read.
  std::vector<PrinterInfo> printersNow();

 private:
  void loop();
  void slotTask(size_t slot);
  void startAction(void (Tray::*action)());
  void closeQueues();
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

  // Threads: the loop and the slot tasks live until their queues close;
  // actions are joined when they have ended (at the next start) or at the end.
  struct Action {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadsMu_;
  std::vector<std::thread> tasks_;
  std::vector<Action> actions_;
};

}  // namespace tray
