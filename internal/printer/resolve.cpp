#include "internal/printer/resolve.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/text.h"
#include "internal/printer/spooler.h"

namespace printer {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// parseIPv4 reads dotted decimal with exactly four parts; a part with a
// leading zero is refused so that "010" can't be read as octal by someone
// else later on.
bool parseIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int value = 0;
    while (n < s.size() && isDigit(s[n])) {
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

// parseIPv6 reads the standard textual forms: up to eight groups of one to
// four hex digits, one "::" for a run of zero groups, an IPv4 tail. A zone
// ("%eth0") is not an address of ours.
bool parseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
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
    while (n < s.size() && hexDigit(s[n]) >= 0) {
      if (n == 4) return false;
      group = group * 16 + static_cast<uint32_t>(hexDigit(s[n]));
      ++n;
    }
    if (n == 0) return false;
    if (n < s.size() && s[n] == '.') {
      std::array<uint8_t, 4> v4;
      if (i + 4 > 16 || !parseIPv4(s, v4)) return false;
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

bool privateIPv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// portNumber: an optional sign and decimal digits that fit a 64-bit integer.
// The range of real ports is left to the connection attempt.
bool portNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return false;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s.size() < 19 || (s.size() == 19 && s <= "9223372036854775807");
}

}  // namespace

bool isPrivateHost(std::string_view host) {
  std::array<uint8_t, 4> v4;
  if (parseIPv4(host, v4)) return privateIPv4(v4);
  if (host.find('%') != std::string_view::npos) return false;
  std::array<uint8_t, 16> v6;
  if (!parseIPv6(host, v6)) return false;
  bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](uint8_t b) { return b == 0; }) && v6[10] == 0xff &&
                v6[11] == 0xff;
  if (mapped) return privateIPv4({v6[12], v6[13], v6[14], v6[15]});
  bool loopback = std::all_of(v6.begin(), v6.begin() + 15, [](uint8_t b) { return b == 0; }) && v6[15] == 1;
  return loopback || (v6[0] & 0xfe) == 0xfc;
}

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (hostport.find('[', j) != std::string_view::npos) return false;
  if (hostport.find(']', k) != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

bool looksLikeAddress(std::string_view text, std::string* address) {
  address->clear();
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  std::string host, port;
  if (SplitHostPort(t, &host, &port)) {
    if (!portNumber(port) || !isPrivateHost(host)) return false;
    *address = std::string(t);
    return true;
  }
  if (!isPrivateHost(t)) return false;
  bool v6 = t.find(':') != std::string_view::npos;
  *address = v6 ? fmt::format("[{}]:{}", t, kDefaultRawPort) : fmt::format("{}:{}", t, kDefaultRawPort);
  return true;
}

base::Result<Target> resolveWith(std::string_view requested, const std::map<std::string, config::PinnedPrinter>& pinned,
                                 const Inventory& inventory) {
  const std::string wanted(base::TrimSpace(requested));
  std::string address;

  if (auto it = pinned.find(wanted); it != pinned.end() && !it->second.Address.empty()) {
    if (looksLikeAddress(it->second.Address, &address)) return Target{kKindNetwork, "", address};
    return base::Errorf("pinned printer {} has an invalid or non-private address {}", base::Quote(wanted),
                        base::Quote(it->second.Address));
  }

  if (looksLikeAddress(wanted, &address)) return Target{kKindNetwork, "", address};

  if (!wanted.empty()) {
    auto printers = inventory.list();
    // Without a list we can't say the name is wrong; opening it will.
    if (!printers) return Target{kKindWindows, wanted, ""};
    std::string names;
    for (const auto& p : *printers) {
      if (base::EqualFold(p.Name, wanted)) return Target{kKindWindows, p.Name, ""};
      if (!names.empty()) names += ", ";
      names += p.Name;
    }
    return base::Errorf("printer {} not found \u2014 installed printers: {}", base::Quote(wanted), names);
  }

  std::string fallback = inventory.defaultPrinter();
  if (!fallback.empty()) return Target{kKindWindows, fallback, ""};
  return base::Fail("no printer specified and no Windows default printer is set");
}

base::Result<Target> Resolve(std::string_view requested, const std::map<std::string, config::PinnedPrinter>& pinned) {
  return resolveWith(requested, pinned, Inventory{EnumWindowsPrinters, GetDefaultPrinter});
}

}  // namespace printer
