// Windows: the service control manager starts the program without arguments;
// the dispatcher tells us so (it fails with 1063 when started by hand).
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cmd/agent/agent.h"
#include "cmd/agent/platform.h"
#include "cmd/agent/service_host.h"
#include "internal/base/win32.h"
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

}  // namespace

ServiceOutcome RunIfService() {
  std::wstring name = serviceNameW;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  ServiceOutcome outcome;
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

base::Status installService() {
  return base::Fail("service installation is not part of this build yet");
}

base::Status uninstallService() {
  return base::Fail("service removal is not part of this build yet");
}

}  // namespace agent
