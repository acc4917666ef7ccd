#include <cstdlib>
#include <optional>

#include "internal/printer/mac.h"
#include "internal/printer/mac_internal.h"

namespace printer::mac {

namespace {

// parseDecimalByte reads 1-3 digits without a leading zero (as "010" could
// be read as octal elsewhere, it is refused).
std::optional<uint8_t> parseDecimalByte(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

bool parseIPv4(std::string_view s, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    auto b = parseDecimalByte(s.substr(0, dot));
    if (!b) return false;
    out[i] = *b;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// parseIPv6 reads the textual forms of RFC 4291 (groups of 1-4 hex digits,
// one "::", an IPv4 dotted quad as the last 32 bits). Zones are not
// accepted: they do not name a host on the local network by themselves.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>* out) {
  std::array<uint8_t, 16> ip{};
  int n = 0;        // bytes written
  int gap = -1;     // where "::" stands
  if (s.substr(0, 2) == "::") {
    gap = 0;
    s.remove_prefix(2);
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (part.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos || n > 12) return false;
      if (!parseIPv4(part, ip.data() + n)) return false;
      n += 4;
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4 || n > 14) return false;
    int v = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    ip[n++] = static_cast<uint8_t>(v >> 8);
    ip[n++] = static_cast<uint8_t>(v);
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    if (!s.empty() && s[0] == ':') {
      if (gap >= 0) return false;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    if (n == 16) return false;
    int move = n - gap;
    for (int i = 0; i < move; ++i) ip[15 - i] = ip[n - 1 - i];
    for (int i = gap; i < 16 - move; ++i) ip[i] = 0;
  } else if (n != 16) {
    return false;
  }
  *out = ip;
  return true;
}

}  // namespace

bool parseTarget(std::string_view host, IPv4* out) {
  if (host.empty()) return false;
  if (host.find(':') == std::string_view::npos) return parseIPv4(host, out->data());
  std::array<uint8_t, 16> v6{};
  if (!parseIPv6(host, &v6)) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (int i = 0; i < 12; ++i)
    if (v6[i] != kMapped[i]) return false;
  for (int i = 0; i < 4; ++i) (*out)[i] = v6[12 + i];
  return true;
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
  if (len < 6) return "";
  return formatMAC(buf);
}

}  // namespace printer::mac
