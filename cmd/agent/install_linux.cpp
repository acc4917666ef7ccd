// Linux: the service is a systemd unit in /etc/systemd/system, managed with
// systemctl. Debian 12's systemd (252) restarts after one fixed delay
// (RestartSec=; the growing delays of RestartSteps= came with 254), so the
// unit restarts 5 s after every failure and never gives up, where Windows
// waits 5, 10 and then 60 s.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/agent/agent.h"
#include "cmd/agent/install.h"
#include "cmd/agent/platform.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "unit_template.h"  // generated from tovrin-print-agent.service.in

extern char** environ;

namespace agent {

namespace {

// systemd takes a program path as it is, apart from "%" (a specifier,
// written "%%") and blanks (the path is then quoted). It refuses program
// names that hold backslashes, quotes or control characters, and drops lines
// that aren't valid UTF-8.
base::Result<std::string> execPath(const std::string& exe) {
  if (exe.empty() || exe[0] != '/') return base::Errorf("the program path {} is not absolute", base::Quote(exe));
  bool blank = false;
  std::string out;
  for (size_t i = 0, len = 0; i < exe.size(); i += len) {
    char32_t cp = base::DecodeUTF8(exe, i, len);
    if ((cp == 0xFFFD && len == 1) || cp < 0x20 || cp == 0x7F || cp == '\\' || cp == '"' || cp == '\'') {
      std::string what = cp == 0xFFFD && len == 1 ? "invalid UTF-8" : base::Quote(exe.substr(i, len));
      return base::Errorf("systemd can't start a program whose path holds {}: {}", what, base::Quote(exe));
    }
    if (cp == ' ') blank = true;
    if (cp == '%') out += '%';
    out.append(exe, i, len);
  }
  return blank ? "\"" + out + "\"" : out;
}

base::Status spawnWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = 0;
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (err != 0) {
    ::close(pipeFds[0]);
    return base::Errorf("cannot run {}: {}", program, base::ErrnoText(err));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};

  std::string command = program.substr(program.rfind('/') + 1);
  for (const auto& a : args) command += " " + a;
  std::string text(base::TrimSpace(output));
  if (text.empty()) {
    text = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                             : fmt::format("ended by signal {}", WTERMSIG(status));
  }
  return base::Errorf("{}: {}", command, text);
}

std::string unitPath(const SystemdHost& host) { return base::JoinPath(host.unitDir, kUnitName); }

base::Status checkHost(const SystemdHost& host) {
  if (!host.root) return base::Errorf("cannot connect to service manager (run as root): {}", base::ErrnoText(EPERM));
  if (!host.systemdRunning) return base::Fail("cannot connect to service manager: systemd is not running");
  return {};
}

base::Status writeUnit(const std::string& path, const std::string& text) {
  // Written aside and renamed, so systemd never reads half a unit.
  std::string tmp = path + ".tmp";
  if (auto s = base::WriteFile(tmp, text, base::Flush::kToDisk); !s) return s;
  if (::chmod(tmp.c_str(), 0644) != 0) {
    int err = errno;
    (void)base::RemoveFile(tmp);
    return base::Errorf("chmod {}: {}", tmp, base::ErrnoText(err));
  }
  if (auto s = base::RenameFile(tmp, path, base::Flush::kToDisk); !s) {
    (void)base::RemoveFile(tmp);
    return s;
  }
  return {};
}

}  // namespace

base::Status CheckProgramPath(const std::string& exe,
                              const std::function<base::Result<PathEntry>(const std::string&)>& inspect) {
  if (exe.empty() || exe[0] != '/') {
    return base::Errorf("cannot register the service: the program path {} is not absolute", base::Quote(exe));
  }
  std::string path = exe;
  bool file = true;
  for (;;) {
    auto entry = inspect(path);
    if (!entry) return base::Errorf("cannot register the service: {}", entry.error().message());
    bool sticky = !file && (entry->mode & S_ISVTX);
    if (entry->uid != 0 || ((entry->mode & (S_IWGRP | S_IWOTH)) && !sticky)) {
      return base::Fail(ChangeableProgramError(base::Quote(path)));
    }
    if (path == "/") return {};
    size_t slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
    file = false;
  }
}

base::Status CheckProgram(const std::string& exe) {
  char real[PATH_MAX];
  if (!::realpath(exe.c_str(), real)) {
    return base::Errorf("cannot register the service: cannot resolve {}: {}", base::Quote(exe), base::ErrnoText(errno));
  }
  return CheckProgramPath(real, [](const std::string& path) -> base::Result<PathEntry> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Errorf("cannot inspect {}: {}", base::Quote(path), base::ErrnoText(errno));
    }
    return PathEntry{st.st_uid, st.st_gid, st.st_mode};
  });
}

base::Result<std::string> RenderUnit(const std::string& exe) {
  auto program = execPath(exe);
  if (!program) return base::Fail(program.error());
  std::string text = kUnitTemplate;
  const std::string placeholder = "@PROGRAM@";
  text.replace(text.find(placeholder), placeholder.size(), *program);
  return text;
}

SystemdHost SystemdHost::Local() {
  SystemdHost host;
  host.root = ::geteuid() == 0;
  struct stat st {};
  // What sd_booted() looks at.
  host.systemdRunning = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  host.systemctl = [](const std::vector<std::string>& args) -> base::Status {
    for (const char* program : {"/usr/bin/systemctl", "/bin/systemctl"}) {
      if (::access(program, X_OK) == 0) return spawnWait(program, args);
    }
    return base::Fail("systemctl not found");
  };
  host.sysusers = [](const std::vector<std::string>& args) -> base::Status {
    for (const char* program : {"/usr/bin/systemd-sysusers", "/bin/systemd-sysusers"}) {
      if (::access(program, X_OK) == 0) return spawnWait(program, args);
    }
    return base::Fail("systemd-sysusers not found");
  };
  return host;
}

base::Status InstallUnit(const SystemdHost& host, const std::string& exe) {
  if (auto s = checkHost(host); !s) return s;
  auto text = RenderUnit(exe);
  if (!text) return base::Errorf("cannot create service: {}", text.error());
  // The unit names the user, so it exists before systemd reads the unit;
  // systemd-sysusers leaves an existing one as it is.
  if (auto s = host.sysusers({"--inline", kServiceUserLine}); !s) {
    return base::Errorf("cannot create service: {}", s.error());
  }
  if (auto s = writeUnit(unitPath(host), *text); !s) return base::Errorf("cannot create service: {}", s.error());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", kUnitName}}) {
    if (auto s = host.systemctl(args); !s) return base::Errorf("cannot create service: {}", s.error());
  }
  // restart: a running service (the one being replaced) drains and stops
  // first; systemctl returns once the new one has reported ready.
  if (auto s = host.systemctl({"restart", kUnitName}); !s) {
    return base::Errorf("service installed but failed to start: {}", s.error());
  }
  return {};
}

base::Status RemoveUnit(const SystemdHost& host) {
  if (auto s = checkHost(host); !s) return s;
  const std::string path = unitPath(host);
  if (base::FileMissing(path)) return base::Errorf("service {} is not installed", kUnitName);
  (void)host.systemctl({"stop", "--no-block", kUnitName});  // may be stopped already
  if (auto s = host.systemctl({"disable", kUnitName}); !s) return base::Errorf("cannot delete service: {}", s.error());
  if (auto s = base::RemoveFile(path); !s) return base::Errorf("cannot delete service: {}", s.error());
  if (auto s = host.systemctl({"daemon-reload"}); !s) return base::Errorf("cannot delete service: {}", s.error());
  return {};
}

base::Status installService() {
  SystemdHost host = SystemdHost::Local();
  // The checks come first: without root or systemd nothing is looked at.
  if (auto s = checkHost(host); !s) return s;
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return base::Errorf("cannot determine own path: {}", base::ErrnoText(n < 0 ? errno : ENOENT));
  std::string exe(buf, static_cast<size_t>(n));
  // The service runs whatever file the unit names: one that someone else can
  // replace would run their program.
  if (auto s = CheckProgram(exe); !s) return s;
  return InstallUnit(host, exe);
}

base::Status uninstallService() { return RemoveUnit(SystemdHost::Local()); }

}  // namespace agent
