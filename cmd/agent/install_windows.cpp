// Windows: the service's registration with the service control manager.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/install.h"
#include "cmd/agent/platform.h"
#include "internal/base/win32.h"
#include "internal/logx/logx.h"
#include "internal/base/command_line.h"
// after <windows.h>, which win32.h includes
#include <aclapi.h>
#include <sddl.h>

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

// The privileges the service keeps; the service manager takes every other
// one out of its token. Traverse checking is what every program needs; the
// other three let PrepareDataDir, at every start, set the Administrators as
// owner and replace the permissions of entries whose own permissions shut
// SYSTEM out (restore: set any owner and DACL; take ownership; backup: list
// and read such folders). The downloaded installer, started by the service,
// inherits the same set.
constexpr wchar_t kRequiredPrivileges[] =
    L"SeChangeNotifyPrivilege\0SeBackupPrivilege\0SeRestorePrivilege\0SeTakeOwnershipPrivilege\0";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = base::Narrow(text);
  LocalFree(text);
  return out;
}

// currentUser is the SID of the process's user, or "".
std::string currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<BYTE> buf(256);
  DWORD needed = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &needed) ||
      (needed > buf.size() && (buf.resize(needed), GetTokenInformation(token, TokenUser, buf.data(), needed, &needed)))) {
    out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  }
  CloseHandle(token);
  return out;
}

base::Result<ObjectSecurity> readSecurity(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
  if (err != ERROR_SUCCESS) {
    return base::Errorf("cannot read the permissions of {}: {}", base::Narrow(path), base::SystemMessage(err));
  }
  std::unique_ptr<void, LocalFreer> hold(sd);
  ObjectSecurity out;
  out.owner = sidText(owner);
  out.hasDacl = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Allow and deny entries (plain and callback) share one layout.
    const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    const bool deny = header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE;
    if (!allow && !deny) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    out.dacl.push_back({sidText(&ace->SidStart), ace->Mask, allow, (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return out;
}

// refuseChangeable refuses a program that others than the administrators
// can change, itself or its folder (where a DLL it loads could be put).
base::Status refuseChangeable(const std::wstring& program) {
  const std::string self = currentUser();
  std::wstring folder = program.substr(0, program.find_last_of(L"\\/"));
  for (const std::wstring& path : {program, folder}) {
    auto security = readSecurity(path);
    if (!security) return base::Fail(security.error());
    if (ChangeableByOthers(*security, self)) return base::Fail(ChangeableProgramError("\"" + base::Narrow(path) + "\""));
  }
  return {};
}

// whileLocked retries a call of the service manager that fails with
// ERROR_SERVICE_DATABASE_LOCKED; gives whether it succeeded at last (with
// its error as the last error when not).
template <typename Call>
bool whileLocked(Call call) {
  DWORD code = RetryWhileLocked(
      [&] { return call() ? 0u : static_cast<uint32_t>(GetLastError()); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kLockedRetryMs)); });
  SetLastError(code);
  return code == 0;
}

// requirePrivileges declares kRequiredPrivileges. A service manager that
// does not know the setting (Wine's) gets it where Windows' keeps it, the
// service's registry key, which it reads when it starts the service.
base::Status requirePrivileges(SC_HANDLE service, const std::wstring& name) {
  std::wstring privileges(kRequiredPrivileges, std::size(kRequiredPrivileges));
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  if (whileLocked([&] { return ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required); })) {
    return {};
  }
  DWORD err = GetLastError();
  if (err == ERROR_INVALID_LEVEL) {
    HKEY key = nullptr;
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
    err = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key);
    if (err == ERROR_SUCCESS) {
      err = RegSetValueExW(key, L"RequiredPrivileges", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(privileges.data()),
                           static_cast<DWORD>(privileges.size() * sizeof(wchar_t)));
      RegCloseKey(key);
    }
    if (err == ERROR_SUCCESS) return {};
  }
  return base::Errorf("cannot restrict the service's privileges: {}", base::SystemMessage(err));
}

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
  const std::wstring path = absolute(*found);
  if (auto s = refuseChangeable(path); !s) return s;
  const std::wstring program = base::Widen(base::QuoteArg(base::Narrow(path)));

  auto scm = connect();
  if (!scm) return base::Fail(scm.error());

  const std::wstring name = base::Widen(kServiceName);
  if (SC_HANDLE old = OpenServiceW(scm->get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)) {
    removeOld(scm->get(), old, name);
  }

  const std::wstring display = base::Widen(kDisplayName);
  SC_HANDLE created = nullptr;
  whileLocked([&] {
    created = CreateServiceW(scm->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    return created != nullptr;
  });
  ScHandle service(created);
  if (!service) return base::Errorf("cannot create service: {}", lastError());

  std::wstring description = base::Widen(kServiceDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!whileLocked([&] { return ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc); })) {
    return base::Errorf("cannot create service: {}", lastError());
  }

  if (auto s = requirePrivileges(service.get(), name); !s) return s;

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
  if (!whileLocked([&] { return ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure); })) {
    logx::Logf("warning: could not set recovery actions: {}", lastError());
  }

  if (!whileLocked([&] { return StartServiceW(service.get(), 0, nullptr); })) {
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
