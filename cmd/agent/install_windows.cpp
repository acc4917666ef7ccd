// Windows: the service's registration with the service control manager.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/install.h"
#include "cmd/agent/platform.h"
#include "internal/base/win32.h"
#include "internal/logx/logx.h"
#include "internal/base/command_line.h"

namespace agent {

namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  void reset() {
    if (h_) CloseServiceHandle(h_);
    h_ = nullptr;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::string lastError() { return base::SystemMessage(GetLastError()); }

base::Result<std::wstring> ownPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(lastError());
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() >= 32768) return base::Fail(base::SystemMessage(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

// absolute makes a path absolute; a failure leaves it as found.
std::wstring absolute(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

base::Result<ScHandle> connect() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return base::Errorf("cannot connect to service manager (run as Administrator): {}", lastError());
  return base::Result<ScHandle>(std::in_place, scm);
}

// removeOld stops and deletes the registered service, closes old, and
// waits until the service has stopped and left the service manager, at most
// kOldServiceWaitSeconds. A running service drains its requests for up to
// 20 s after the stop: a new registration under the same name fails while
// the old one is still marked for deletion, and a new process could not
// bind the agent address while the old one holds it.
void removeOld(SC_HANDLE scm, SC_HANDLE old, const std::wstring& name) {
  HANDLE process = nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(old, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed) &&
      status.dwProcessId != 0) {
    process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
  }
  SERVICE_STATUS ignored{};
  (void)ControlService(old, SERVICE_CONTROL_STOP, &ignored);
  (void)DeleteService(old);
  CloseServiceHandle(old);  // the registration can't go while a handle is open

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOldServiceWaitSeconds);
  if (process) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WaitForSingleObject(process, static_cast<DWORD>(std::max<long long>(left.count(), 0)));
    CloseHandle(process);
  }
  // The registration goes once the service has stopped and every handle to
  // it is closed.
  while (std::chrono::steady_clock::now() < deadline) {
    ScHandle probe(OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS));
    if (!probe && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

base::Status installService() {
  auto found = ownPath();
  if (!found) return base::Errorf("cannot determine own path: {}", found.error());
  const std::wstring program = base::Widen(base::QuoteArg(base::Narrow(absolute(*found))));

  auto scm = connect();
  if (!scm) return base::Fail(scm.error());

  const std::wstring name = base::Widen(kServiceName);
  if (SC_HANDLE old = OpenServiceW(scm->get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
    removeOld(scm->get(), old, name);
  }

  const std::wstring display = base::Widen(kDisplayName);
  ScHandle service(CreateServiceW(scm->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return base::Errorf("cannot create service: {}", lastError());

  std::wstring description = base::Widen(kServiceDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return base::Errorf("cannot create service: {}", lastError());
  }

  SC_ACTION actions[std::size(kRestartDelaysSeconds)];
  for (size_t i = 0; i < std::size(kRestartDelaysSeconds); ++i) {
    actions[i] = {SC_ACTION_RESTART, static_cast<DWORD>(kRestartDelaysSeconds[i]) * 1000};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.lpRebootMsg = nullptr;  // none
  failure.lpCommand = nullptr;    // none
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    logx::Logf("warning: could not set recovery actions: {}", lastError());
  }

  if (!StartServiceW(service.get(), 0, nullptr)) {
    return base::Errorf("service installed but failed to start: {}", lastError());
  }
  return {};
}

base::Status uninstallService() {
  auto scm = connect();
  if (!scm) return base::Fail(scm.error());
  const std::wstring name = base::Widen(kServiceName);
  ScHandle service(OpenServiceW(scm->get(), name.c_str(), SERVICE_STOP | DELETE));
  if (!service) return base::Errorf("service {} is not installed", kServiceName);
  SERVICE_STATUS ignored{};
  (void)ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);  // refused when already stopped
  if (!DeleteService(service.get())) return base::Errorf("cannot delete service: {}", lastError());
  return {};
}

}  // namespace agent
