// Addresses as host and port: "127.0.0.1:9100" and "[fd00::7]:9100" where a
// printer or the server's own address is meant, and in a Host header or an
// origin also without the port ("localhost", "[::1]").
#pragma once

#include <optional>
#include <string_view>

namespace base {

struct HostPort {
  std::string_view host;   // an IPv6 host without its brackets
  std::string_view port;   // empty when there is none, or after a bare "host:"
  bool bracketed = false;  // the host stood in brackets
};

enum class PortRule { kRequired, kOptional };

// SplitHostPort splits "host:port" or "[host]:port", and with
// PortRule::kOptional also "host" and "[host]"; the views point into text.
// Nullopt when the port is required and missing, when a bracket is out of
// place, or when a host outside brackets holds a colon ("fd00::1:9100" could
// be read two ways). Neither part is checked further: which hosts and ports
// count is the caller's rule.
std::optional<HostPort> SplitHostPort(std::string_view text, PortRule rule = PortRule::kRequired);

}  // namespace base
