// The tray's system services on Windows: message boxes, the shell, and
// commands run with a hidden window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tray/system.h"

namespace tray {

System WindowsSystem();

// CheckAgentListener passes when nobody listens on ip:port or when the
// listener is the agent's service process (as the service manager reports
// it), or, when the system reports no owner for the listener, while the
// service runs; otherwise its error names who holds the port.
base::Status CheckAgentListener(const std::string& ip, uint16_t port);

// CommandLine joins a program and its arguments into one Windows command
// line, each part quoted as CommandLineToArgvW reads it back.
std::wstring CommandLine(const std::string& program, const std::vector<std::string>& args);

// ConsoleText turns a console program's output into UTF-8: kept as it is
// when it is valid UTF-8 already, read in the OEM code page otherwise.
std::string ConsoleText(const std::string& bytes);

}  // namespace tray
