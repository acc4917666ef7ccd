#include "internal/base/host_port.h"

namespace base {

std::optional<HostPort> SplitHostPort(std::string_view text, PortRule rule) {
  HostPort out;
  std::string_view rest;  // what follows the host: empty, or ":" and the port
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    rest = text.substr(close + 1);
    if (out.host.find('[') != std::string_view::npos) return std::nullopt;
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    size_t colon = text.find(':');
    out.host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (out.host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (rest.empty()) {
    if (rule == PortRule::kRequired) return std::nullopt;
    return out;
  }
  out.port = rest.substr(1);
  if (out.port.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return out;
}

}  // namespace base
