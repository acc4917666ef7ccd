#include "cmd/tray/system_windows.h"

#include <windows.h>
#include <winsvc.h>

#include <system_error>
#include <thread>

#include "cmd/agent/agent.h"
#include "cmd/agent/install.h"
#include "internal/base/command_line.h"
#include "internal/base/port_owner.h"
#include "internal/base/win32.h"

namespace tray {

namespace {

// The box runs its own message loop on a thread of its own until the user
// closes it, so that a box left open holds up neither the worker that
// showed it nor the icon.
void ShowBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  const UINT style = MB_OK | MB_SETFOREGROUND | (icon == BoxIcon::kError ? MB_ICONERROR : MB_ICONINFORMATION);
  auto show = [text = base::Widen(text), caption = base::Widen(caption), style] {
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), style);
  };
  try {
    std::thread(show).detach();
  } catch (const std::system_error&) {
    show();  // no thread to spare: the box holds up its caller instead
  }
}

// The shell opens the path: a folder in a window, a file with the program
// its type is associated with. Nothing waits for it, and a failure to start
// the shell goes unreported.
// explorer.exe is started from the Windows folder by full path only.
void OpenWithShell(const std::string& path) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring explorer = std::wstring(windows, n) + L"\\explorer.exe";
  std::wstring line = CommandLine(base::Narrow(explorer), {path});
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

base::Result<CommandResult> RunHidden(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) {
    return base::Errorf("cannot run {}: {}", program, base::SystemMessage(GetLastError()));
  }
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));

  // Only the child's own three handles are inherited, so that a command run
  // at the same time from another thread can't keep this pipe open.
  HANDLE handles[2] = {writeEnd.h, input.h};
  const DWORD handleCount = input.h != INVALID_HANDLE_VALUE ? 2 : 1;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  bool haveAttrs = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveAttrs && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                              handleCount * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    haveAttrs = false;
  }

  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = haveAttrs ? sizeof(si) : sizeof(si.StartupInfo);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.h != INVALID_HANDLE_VALUE ? input.h : nullptr;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = writeEnd.h;
  PROCESS_INFORMATION pi = {};
  std::wstring line = CommandLine(program, args);
  const DWORD flags = CREATE_NO_WINDOW | (haveAttrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // The program is a full path: it is started from there and nowhere else.
  const std::wstring application = base::Widen(program);
  const BOOL started = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  const DWORD startError = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();  // the child holds the only write end now
  input.reset();
  if (!started) return base::Errorf("cannot run {}: {}", program, base::SystemMessage(startError));
  Handle process(pi.hProcess), thread(pi.hThread);

  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd.h, buffer, sizeof(buffer), &got, nullptr) && got > 0) output.append(buffer, got);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  return CommandResult{static_cast<int>(code), ConsoleText(output)};
}

bool ValidUtf8(const std::string& s) {
  return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                                          nullptr, 0) > 0;
}

}  // namespace

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = base::QuoteArg(program);
  for (const std::string& a : args) line += " " + base::QuoteArg(a);
  return base::Widen(line);
}

std::string ConsoleText(const std::string& bytes) {
  if (ValidUtf8(bytes)) return bytes;
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return base::Narrow(wide);
}

System WindowsSystem() {
  System s;
  s.messageBox = ShowBox;
  s.openPath = OpenWithShell;
  s.runHidden = RunHidden;
  s.policy = [] { return config::ReadPolicy().policy; };
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH) s.systemFolder = base::Narrow(std::wstring(system, n));
  return s;
}

base::Status CheckAgentListener(const std::string& ip, uint16_t port) {
  auto holder = base::ListenerOf(ip, port);
  if (!holder) return base::Errorf("cannot tell who holds port {}: {}", port, holder.error().message());
  if (!*holder) return {};  // nobody: a request fails the ordinary way
  DWORD servicePid = 0;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return base::Errorf("cannot ask the service manager: {}", base::SystemMessage(GetLastError()));
  SC_HANDLE service = OpenServiceW(scm, base::Widen(agent::kServiceName).c_str(), SERVICE_QUERY_STATUS);
  DWORD err = service ? 0 : GetLastError();
  if (service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed)) {
      if (status.dwCurrentState != SERVICE_STOPPED) servicePid = status.dwProcessId;
    } else {
      err = GetLastError();
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  // A service that isn't installed has no process: whoever listens is
  // someone else.
  if (err != 0 && err != ERROR_SERVICE_DOES_NOT_EXIST) {
    return base::Errorf("cannot ask the service manager: {}", base::SystemMessage(err));
  }
  if (servicePid != 0 && (*holder)->pid == servicePid) return {};
  // Some systems (Wine 8) report no owner for any socket: then only a
  // stopped service tells that the listener is someone else.
  if (servicePid != 0 && (*holder)->pid == 0) return {};
  return base::Errorf("port {} is held by {}, not by the print service", port, base::HolderText(**holder));
}

}  // namespace tray
