// Constants of the agent program shared by its entry point and service host.
#pragma once

#include <string>

#include "internal/base/build_info.h"

namespace agent {

// Version is the program version.
inline const char* Version() { return base::ProgramVersion(); }
inline constexpr const char* kServiceName = "TovrinPrintAgent";

// logPath is print-agent.log in the data directory.
std::string logPath();

}  // namespace agent
