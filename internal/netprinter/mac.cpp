/*
 * Holds the platform-independent part of MAC lookup: deciding which host texts are IPv4 targets,
 * calling a resolver only for those, and formatting six bytes as colon-separated lower-case hex.
 */
#include <cstdlib>
#include <optional>

#include "internal/base/ip.h"
#include "internal/netprinter/mac.h"
#include "internal/netprinter/mac_internal.h"

namespace netprinter::mac {

bool parseTarget(std::string_view host, IPv4* out) {
  if (host.empty()) return false;
  // Without a colon the text must be a plain IPv4 literal; with one it must parse as IPv6 and be
  // IPv4-mapped.
  if (host.find(':') == std::string_view::npos) return base::ParseIPv4(host, *out);
  std::array<uint8_t, 16> v6{};
  if (!base::ParseIPv6(host, v6)) return false;
  return base::MappedIPv4(v6.data(), *out);
}

std::string formatMAC(const uint8_t* mac) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(17);
  for (int i = 0; i < 6; ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[mac[i] >> 4]);
    s.push_back(kHex[mac[i] & 15]);
  }
  return s;
}

std::string lookupWith(std::string_view host, const ResolveFunc& resolve) {
  IPv4 ip{};
  if (!parseTarget(host, &ip)) return "";
  uint8_t buf[6] = {};
  uint32_t len = 6;
  if (resolve(ip, buf, &len) != 0) return "";
  // An answer shorter than six bytes counts as unknown.
  if (len < 6) return "";
  return formatMAC(buf);
}

}  // namespace netprinter::mac
