// Constants of the agent program shared by its entry point and service host.
#pragma once

#include <string>

namespace agent {

inline constexpr const char* kVersion = TOVRIN_VERSION;
inline constexpr const char* kServiceName = "TovrinPrintAgent";

// logPath is print-agent.log in the data directory.
std::string logPath();

}  // namespace agent
