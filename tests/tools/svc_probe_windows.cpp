// tovrin-svc-probe: prints what the service control manager holds for a
// service, one "key=value" line each, for the system tests (Wine's sc.exe
// has no qc / qfailure).
//   tovrin-svc-probe config NAME   registration, description, recovery
//   tovrin-svc-probe state NAME    current state and process id
// Exit code 2 when the service does not exist, 1 on other errors.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/win32.h"

namespace {

void line(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void line(const char* key, unsigned long value) { std::printf("%s=%lu\n", key, value); }

std::string text(const wchar_t* s) { return s ? base::Narrow(s) : ""; }

// A multi-string (dependencies) as its entries joined by "|".
std::string multi(const wchar_t* s) {
  std::string out;
  for (; s && *s; s += wcslen(s) + 1) out += (out.empty() ? "" : "|") + base::Narrow(s);
  return out;
}

bool config2(SC_HANDLE h, DWORD level, std::vector<BYTE>& buf) {
  DWORD needed = 0;
  QueryServiceConfig2W(h, level, nullptr, 0, &needed);
  if (needed == 0) return false;
  buf.assign(needed, 0);
  return QueryServiceConfig2W(h, level, buf.data(), needed, &needed) != 0;
}

int config(SC_HANDLE h) {
  DWORD needed = 0;
  QueryServiceConfigW(h, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : 1);
  auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(h, c, needed, &needed)) {
    std::fprintf(stderr, "QueryServiceConfigW: %s\n", base::SystemMessage(GetLastError()).c_str());
    return 1;
  }
  line("type", c->dwServiceType);
  line("start", c->dwStartType);
  line("error_control", c->dwErrorControl);
  line("path", text(c->lpBinaryPathName));
  line("group", text(c->lpLoadOrderGroup));
  line("dependencies", multi(c->lpDependencies));
  line("account", text(c->lpServiceStartName));
  line("display_name", text(c->lpDisplayName));

  std::vector<BYTE> more;
  if (config2(h, SERVICE_CONFIG_DESCRIPTION, more)) {
    line("description", text(reinterpret_cast<SERVICE_DESCRIPTIONW*>(more.data())->lpDescription));
  }
  if (config2(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, more)) {
    line("delayed", reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(more.data())->fDelayedAutostart ? 1ul : 0ul);
  }
  if (config2(h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, more)) {
    line("failure_actions_on_non_crash",
         reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(more.data())->fFailureActionsOnNonCrashFailures ? 1ul : 0ul);
  }
  if (config2(h, SERVICE_CONFIG_FAILURE_ACTIONS, more)) {
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(more.data());
    line("reset_period", f->dwResetPeriod);
    line("reboot_message", text(f->lpRebootMsg));
    line("command", text(f->lpCommand));
    std::string actions;
    for (DWORD i = 0; i < f->cActions; ++i) {
      const SC_ACTION& a = f->lpsaActions[i];
      actions += (i ? "," : "") + std::to_string(a.Type) + ":" + std::to_string(a.Delay);
    }
    line("actions", actions);
  }
  return 0;
}

int state(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
    std::fprintf(stderr, "QueryServiceStatusEx: %s\n", base::SystemMessage(GetLastError()).c_str());
    return 1;
  }
  line("state", s.dwCurrentState);
  line("pid", s.dwProcessId);
  line("exit_code", s.dwWin32ExitCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) {
    std::fprintf(stderr, "usage: tovrin-svc-probe config|state NAME\n");
    return 1;
  }
  std::string command = argv[1];
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) {
    std::fprintf(stderr, "OpenSCManagerW: %s\n", base::SystemMessage(GetLastError()).c_str());
    return 1;
  }
  SC_HANDLE h = OpenServiceW(scm, base::Widen(argv[2]).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!h) {
    DWORD err = GetLastError();
    CloseServiceHandle(scm);
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::printf("absent\n");
      return 2;
    }
    std::fprintf(stderr, "OpenServiceW: %s\n", base::SystemMessage(err).c_str());
    return 1;
  }
  int rc = command == "config" ? config(h) : command == "state" ? state(h) : 1;
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  return rc;
}
