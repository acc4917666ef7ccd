// Network printers: raw bytes on one TCP connection, and reachability
// probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace netprinter {

inline constexpr std::chrono::milliseconds kConnectTimeout{1200};
inline constexpr std::chrono::milliseconds kWriteDeadline{15000};
// SendRaw delivers data to address (host:port) in one TCP connection.
base::Status SendRaw(const std::string& address, std::string_view data);
// Probe tells whether a TCP connection to address succeeds within timeout.
bool Probe(const std::string& address, std::chrono::milliseconds timeout);
}  // namespace netprinter
