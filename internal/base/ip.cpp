#include "internal/base/ip.h"

#include <algorithm>

#include "internal/base/text.h"

namespace base {

// A part with a
// leading zero is refused so that "010" can't be read as octal by someone
// else later on.
bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && (s[n] >= '0' && s[n] <= '9')) {
      if (n > 0 && value == 0) return false;
      value = value * 10 + (s[n] - '0');
      if (value > 255) return false;
      ++n;
    }
    if (n == 0) return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// Up to eight groups of one to
// four hex digits, one "::" for a run of zero groups, an IPv4 tail. A zone
// ("%eth0") is not an address of ours.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t n = 0;
    uint32_t group = 0;
    while (n < s.size() && HexValue(s[n]) >= 0) {
      if (n == 4) return false;
      group = group * 16 + static_cast<uint32_t>(HexValue(s[n]));
      ++n;
    }
    if (n == 0) return false;
    if (n < s.size() && s[n] == '.') {
      std::array<uint8_t, 4> v4;
      if (i + 4 > 16 || !ParseIPv4(s, v4)) return false;
      std::copy(v4.begin(), v4.end(), ip.begin() + i);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(group >> 8);
    ip[i + 1] = static_cast<uint8_t>(group);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int shift = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + shift] = ip[j];
    for (int j = ellipsis; j < ellipsis + shift; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

bool MappedIPv4(const uint8_t* v6, std::array<uint8_t, 4>& out) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix, kPrefix + 12, v6)) return false;
  std::copy(v6 + 12, v6 + 16, out.begin());
  return true;
}

}  // namespace base
