// tovrin-print-tray: the notification-area companion of the print service,
// run for the logged-on user. It takes no arguments.
#include <windows.h>

#include <cstdio>
#include <string>

#include "cmd/tray/agent_client.h"
#include "cmd/tray/icons.h"
#include "cmd/tray/notify_icon_windows.h"
#include "cmd/tray/system_windows.h"
#include "cmd/tray/tray.h"
#include "internal/base/build_info.h"
#include "internal/config/config.h"
#include "internal/logx/existing.h"
#include "internal/logx/logx.h"

namespace {

// alreadyRunning takes the single-instance lock of the logon session. The
// handle is never closed: the name lives exactly as long as this process.
bool alreadyRunning() {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\TovrinPrintAgentTray");
  if (mutex == nullptr) return false;  // run without the protection
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::string dataDir = config::DataDir();
  // The service makes tray.log for the tray (and rotates it). The tray never
  // creates the data directory or anything in it: what it made would
  // belong to the user, and the service adopts nothing a user owns there.
  // Without the file the tray logs to standard error only.
  logx::InitExisting(dataDir + "\\tray.log");
  if (alreadyRunning()) return 0;
  logx::Logf("=== Tovrin tray v{} starting ===", base::ProgramVersion());

  // These live until the process ends: when Run returns, the tray's worker
  // may still be in the middle of a request, and message boxes may still be
  // open on threads of their own; they end with the process rather than
  // holding it up.
  auto* client = new tray::AgentClient("127.0.0.1", 9100);
  client->SetGuard([] { return tray::CheckAgentListener("127.0.0.1", 9100); });
  auto* library = new tray::NotifyIconLibrary();
  auto* app = new tray::Tray(*library, *client, tray::WindowsSystem(),
                             tray::Icons{std::string(tray::BlueIcon()), std::string(tray::RedIcon()),
                                         std::string(tray::GreyIcon())},
                             dataDir);
  library->Run([app] { app->onReady(); }, [app](tray::MenuEntry* entry) { return app->onClick(entry); },
               [app] { app->onExit(); });
  std::fflush(nullptr);
  ExitProcess(0);
}

// Without -municode the C runtime starts the program at WinMain.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR, int show) {
  return wWinMain(instance, previous, GetCommandLineW(), show);
}
