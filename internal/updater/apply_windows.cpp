// Starting the installer: a new process with the single argument "/S",
// neither waited for nor watched. The installer stops the service, replaces
// the programs and starts the service again.
#include "internal/base/win32.h"
#include "internal/logx/logx.h"
#include "internal/updater/updater.h"

namespace updater {

base::Status apply(const Installer& installer) {
  logx::Log("update: launching installer silently \u2014 the service will restart");
  std::wstring app = base::Widen(installer.Path);
  // The program's own name comes first on a command line; the one argument
  // follows.
  std::wstring commandLine = L"\"" + app + L"\" /S";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The installer stops the service; it must not end with the service's job
  // object, if the service runs in one. Without the right to break away the
  // start is refused, and then it starts inside the job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED)
    started = CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                             &pi);
  if (!started) return base::Errorf("cannot launch installer: {}", base::SystemMessage(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace updater
