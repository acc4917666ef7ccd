// Registering and removing the agent's service: the service control
// manager's registration on Windows, a systemd unit on Linux. The entry
// point calls installService / uninstallService (platform.h).
#pragma once

#include <functional>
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

// PrepareDataDir creates the data directory and gives it, everything in it
// and the folder above it their protected permissions (see
// internal/base/acl.h); tray.log and tray.log.old, when present, stay
// writable for the tray. Does nothing unless the process may change
// permissions (root, SYSTEM, an elevated administrator).
base::Status PrepareDataDir();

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

  static SystemdHost Local();
};

// InstallUnit writes the unit for exe into host.unitDir, reloads systemd,
// enables the unit and (re)starts it. Nothing changes when the process is
// not root or systemd is not running.
base::Status InstallUnit(const SystemdHost& host, const std::string& exe);
// RemoveUnit requests the stop (without waiting for it), disables the unit,
// removes its file and reloads systemd.
base::Status RemoveUnit(const SystemdHost& host);
#endif

}  // namespace agent
