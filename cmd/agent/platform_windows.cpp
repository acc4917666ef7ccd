// Windows: the service control manager starts the program without arguments.
// A process whose parent is services.exe was started by it; only then is the
// service dispatcher called. (Calling the dispatcher to find out is slow on
// some systems, where it waits seconds for a control pipe before failing
// with 1063, and it can even pick up another service's pipe.)
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/install.h"
#include "cmd/agent/platform.h"
#include "cmd/agent/service_host.h"
#include "internal/base/win32.h"
// after <windows.h>, which win32.h includes
#include <tlhelp32.h>
#include "internal/logx/logx.h"
#include "internal/server/server.h"

namespace agent {

void PrepareConsole() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS currentStatus{};
ControlQueue controlQueue;
int serviceExitCode = 0;
const std::wstring serviceNameW = base::Widen(kServiceName);

class ScmLink : public ServiceManagerLink {
 public:
  void Report(ServiceState state, int accepted) override {
    currentStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    currentStatus.dwCurrentState = static_cast<DWORD>(state);
    currentStatus.dwControlsAccepted = static_cast<DWORD>(accepted);
    currentStatus.dwCheckPoint = 0;
    currentStatus.dwWaitHint = 0;
    currentStatus.dwWin32ExitCode = 0;
    currentStatus.dwServiceSpecificExitCode = 0;
    SetServiceStatus(statusHandle, &currentStatus);
  }
  void Resend() override { SetServiceStatus(statusHandle, &currentStatus); }
};

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  controlQueue.Push(static_cast<int>(control));
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  statusHandle = RegisterServiceCtrlHandlerExW(serviceNameW.c_str(), controlHandler, nullptr);
  if (!statusHandle) {
    serviceExitCode = 1;
    return;
  }
  ScmLink link;
  serviceExitCode = Execute(link, controlQueue, server::kAgentAddress);
  currentStatus.dwCurrentState = SERVICE_STOPPED;
  currentStatus.dwControlsAccepted = 0;
  currentStatus.dwWin32ExitCode = static_cast<DWORD>(serviceExitCode);
  SetServiceStatus(statusHandle, &currentStatus);
}

// startedByServiceManager tells whether our parent process is services.exe.
base::Result<bool> startedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return base::Fail(base::SystemMessage(GetLastError()));
  DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    processes.push_back(entry);
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  DWORD err = GetLastError();
  CloseHandle(snapshot);
  if (processes.empty()) return base::Fail(base::SystemMessage(err));
  for (const auto& p : processes) {
    if (p.th32ProcessID == parent) return _wcsicmp(p.szExeFile, L"services.exe") == 0;
  }
  return false;
}

}  // namespace

ServiceOutcome RunIfService() {
  ServiceOutcome outcome;
  auto byManager = startedByServiceManager();
  if (!byManager) {
    outcome.kind = ServiceOutcome::Kind::Unknown;
    outcome.error = byManager.error();
    return outcome;
  }
  if (!*byManager) return outcome;
  if (auto s = PrepareTrayLogs(); !s) {
    logx::Logf("warning: cannot prepare the tray's log files: {}", s.error().message());
  }
  std::wstring name = serviceNameW;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    outcome.kind = ServiceOutcome::Kind::Stopped;
    outcome.exitCode = 0;
    return outcome;
  }
  DWORD err = GetLastError();
  if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return outcome;  // started by hand
  outcome.kind = ServiceOutcome::Kind::Failed;
  outcome.error = base::Error(base::SystemMessage(err));
  return outcome;
}

}  // namespace agent
