// What the agent's entry point needs from the operating system.
#pragma once

#include "internal/base/error.h"

namespace agent {

// PrepareConsole makes standard output and error write bytes unchanged
// (a line feed stays a line feed on Windows).
void PrepareConsole();

struct ServiceOutcome {
  enum class Kind {
    ByHand,   // not started by the service manager
    Unknown,  // could not tell; error says why
    Stopped,  // ran as the service and has stopped
    Failed,   // ran as the service and the dispatcher failed; error says why
  };
  Kind kind = Kind::ByHand;
  base::Error error;
  int exitCode = 0;
};

// RunIfService asks whether the service manager started this process and,
// if so, runs the service until it stops.
ServiceOutcome RunIfService();

// Service registration (install-service / uninstall-service).
base::Status installService();
base::Status uninstallService();

}  // namespace agent
