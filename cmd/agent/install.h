// Registering and removing the agent's service: the service control
// manager's registration on Windows, a systemd unit on Linux. The entry
// point calls installService / uninstallService (platform.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace agent {

inline constexpr const char* kDisplayName = "Tovrin Print Agent";
inline constexpr const char* kServiceDescription =
    "Provides local and network printing for Tovrin applications. Stopping this service disables receipt and label "
    "printing on this PC.";

// Recovery after a crash: restart after 5 s, 10 s, then 60 s for every
// later failure; the count starts again after a day without failure.
inline constexpr int kRestartDelaysSeconds[] = {5, 10, 60};
inline constexpr int kFailureResetSeconds = 86400;

// How long a re-install waits for the replaced service to finish its drain
// (at most 20 s) and leave the service manager.
inline constexpr int kOldServiceWaitSeconds = 30;

// AdoptDataDir runs before anything in the data directory is read or
// written: settings planted there before it was protected must not become
// the service's own, so a tree holding anything of an untrusted owner is set
// aside (see base::SetAsideUntrusted; the tray's logs excepted, which users
// may own). Returns the line to log when the tree was set aside.
base::Result<std::optional<std::string>> AdoptDataDir();

// PrepareDataDir creates the data directory and gives it, everything in it
// and the folder above it their protected permissions (see
// internal/base/acl.h); tray.log and tray.log.old, when present, stay
// writable for the tray. Does nothing unless the process may change
// permissions (root, SYSTEM, an elevated administrator).
base::Status PrepareDataDir();

// ---- who may change the registered program --------------------------------
//
// The service runs the registered program as SYSTEM (root): a program, or a
// folder around it, that other users can change would let them run code
// with those rights. The rules are portable; reading the permissions is the
// platform's part.

// One entry of a Windows DACL, its SID in string form ("S-1-5-18").
struct AccessEntry {
  std::string sid;
  uint32_t mask = 0;
  bool allow = true;         // an allow entry (deny entries only take rights away)
  bool inheritOnly = false;  // passed on to children, not applied to the object itself
};

// The owner and DACL of a file or folder. Without a DACL everybody has
// every right.
struct ObjectSecurity {
  std::string owner;
  bool hasDacl = true;
  std::vector<AccessEntry> dacl;
};

// ChangeableByOthers tells whether anybody but SYSTEM, the Administrators,
// TrustedInstaller or self (the administrator who registers the service)
// may write, append to, delete, re-permission or take over the object: an
// owner other than those (owners may always rewrite the DACL), or an allow
// entry granting one of those rights to another account. Entries of the
// creator placeholders count only when inherited, where they are no longer
// placeholders, so they are skipped here.
bool ChangeableByOthers(const ObjectSecurity& security, std::string_view self);

// ChangeableProgramError is the refusal to register a program; shownPath is
// the path already quoted for the platform (Windows paths can hold no quote
// or control character; Linux ones can, so they go through base::Quote).
base::Error ChangeableProgramError(std::string_view shownPath);

// ---- the service manager's lock -------------------------------------------

// While other services start, the service manager may answer that its
// database is locked; the calls that can meet the lock are retried every
// kLockedRetryMs for at most kLockedWaitMs.
inline constexpr uint32_t kErrorServiceDatabaseLocked = 1055;  // ERROR_SERVICE_DATABASE_LOCKED
inline constexpr int kLockedRetryMs = 500;
inline constexpr int kLockedWaitMs = 30000;

// RetryWhileLocked runs attempt (which gives 0 or a Windows error code)
// until it gives anything but the lock code or the wait is over, calling
// pause between two attempts; gives the last attempt's code.
uint32_t RetryWhileLocked(const std::function<uint32_t()>& attempt, const std::function<void()>& pause);

#ifdef _WIN32
// PrepareTrayLogs, run by the service at its start, creates tray.log and
// tray.log.old for the tray, which runs as the logged-on user and may not
// create files in the data directory, and rotates tray.log past the log
// size limit, which the tray can't do there either.
base::Status PrepareTrayLogs();
#endif

#ifndef _WIN32
// ---- systemd (Linux) -------------------------------------------------------

inline constexpr const char* kUnitName = "tovrin-print-agent.service";
inline constexpr const char* kUnitDir = "/etc/systemd/system";
// The system user the service runs as (User= in the unit), as a line of
// sysusers.d(5); the Debian package ships the same line.
inline constexpr const char* kServiceUserLine = "u tovrin-print-agent - \"Tovrin Print Agent\"";

// One file or folder as the program check sees it (lstat's fields).
struct PathEntry {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // type and permission bits
};

// CheckProgramPath refuses exe (an absolute path without links) when users
// other than root could change it: the file, or any folder above it up to
// "/", is owned by another user or writable by its group or by others. A
// world-writable folder with the sticky bit (/tmp) is no way in: nobody but
// root may rename or remove the root-owned entry below it. inspect gives an
// entry without following a link.
base::Status CheckProgramPath(const std::string& exe,
                              const std::function<base::Result<PathEntry>(const std::string&)>& inspect);
// CheckProgram resolves the links in exe and checks the real file and its
// folders with CheckProgramPath.
base::Status CheckProgram(const std::string& exe);

// RenderUnit is the unit file that runs exe as the service, or an error
// when systemd could not run a program of that path (a relative path, or
// one holding a backslash, a quote, a control character or invalid UTF-8).
base::Result<std::string> RenderUnit(const std::string& exe);

// What installing and removing the unit need from the machine; the real one
// is SystemdHost::Local(), tests pass their own.
struct SystemdHost {
  std::string unitDir = kUnitDir;
  bool root = false;            // the process runs as root
  bool systemdRunning = false;  // systemd is the running service manager
  // systemctl runs systemctl with the arguments; its error text on failure.
  std::function<base::Status(const std::vector<std::string>&)> systemctl;
  // sysusers runs systemd-sysusers with the arguments, likewise.
  std::function<base::Status(const std::vector<std::string>&)> sysusers;

  static SystemdHost Local();
};

// InstallUnit creates the service's system user when it is missing, writes
// the unit for exe into host.unitDir, reloads systemd, enables the unit and
// (re)starts it. Nothing changes when the process is
// not root or systemd is not running.
base::Status InstallUnit(const SystemdHost& host, const std::string& exe);
// RemoveUnit requests the stop (without waiting for it), disables the unit,
// removes its file and reloads systemd.
base::Status RemoveUnit(const SystemdHost& host);
#endif

}  // namespace agent
