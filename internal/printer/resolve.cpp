/*
 * Resolves the printer text of a request into a print target, in a fixed order: a pinned name with
 * an address, then a literal private address, then an installed printer by name, then the system
 * default. Only numeric IPv4 and IPv6 literals in private or loopback ranges count as addresses,
 * so a host name never becomes a network printer.
 */
#include "internal/printer/resolve.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/host_port.h"
#include "internal/base/ip.h"
#include "internal/base/text.h"

namespace printer {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool privateIPv4(const std::array<uint8_t, 4>& a) {
  // Covers 10/8, 127/8, 172.16/12 and 192.168/16; the mask keeps the second byte's high nibble, so
  // 172.16 through 172.31 match.
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// portNumber: an optional sign and decimal digits that fit a 64-bit integer.
// The range of real ports is left to the connection attempt.
bool portNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), isDigit)) return false;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  // After leading zeros are dropped, a 19-digit string is compared as text with the int64 maximum,
  // which is sound because both have the same length: "+009100" passes, "9223372036854775808"
  // fails.
  return s.size() < 19 || (s.size() == 19 && s <= "9223372036854775807");
}

}  // namespace

bool isPrivateHost(std::string_view host) {
  std::array<uint8_t, 4> v4;
  if (base::ParseIPv4(host, v4)) return privateIPv4(v4);
  if (host.find('%') != std::string_view::npos) return false;
  std::array<uint8_t, 16> v6;
  if (!base::ParseIPv6(host, v6)) return false;
  std::array<uint8_t, 4> mapped;
  if (base::MappedIPv4(v6.data(), mapped)) return privateIPv4(mapped);
  bool loopback = std::all_of(v6.begin(), v6.begin() + 15, [](uint8_t b) { return b == 0; }) && v6[15] == 1;
  // An IPv4-mapped address is judged by the IPv4 ranges; otherwise only ::1 and fc00::/7 count.
  return loopback || (v6[0] & 0xfe) == 0xfc;
}

bool looksLikeAddress(std::string_view text, std::string* address) {
  address->clear();
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  if (auto split = base::SplitHostPort(t)) {
    if (!portNumber(split->port) || !isPrivateHost(split->host)) return false;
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

  // A pinned name wins over every other reading, and its address must pass the same private check.
  // An entry with an empty address falls through to the steps below. The map lookup is
  // case-sensitive on the trimmed text.
  if (auto it = pinned.find(wanted); it != pinned.end() && !it->second.Address.empty()) {
    if (looksLikeAddress(it->second.Address, &address)) return Target{Kind::Network, "", address};
    return base::Errorf("pinned printer {} has an invalid or non-private address {}", base::Quote(wanted),
                        base::Quote(it->second.Address));
  }

  if (looksLikeAddress(wanted, &address)) return Target{Kind::Network, "", address};

  if (!wanted.empty()) {
    auto printers = inventory.list();
    // Without a list we can't say the name is wrong; opening it will.
    if (!printers) return Target{Kind::Installed, wanted, ""};
    std::string names;
    for (const auto& p : *printers) {
      // Names match case-insensitively, and the target takes the inventory's spelling.
      if (base::EqualFold(p.Name, wanted)) return Target{Kind::Installed, p.Name, ""};
      if (!names.empty()) names += ", ";
      names += p.Name;
    }
    return base::Errorf("printer {} not found \u2014 installed printers: {}", base::Quote(wanted), names);
  }

  std::string fallback = inventory.defaultPrinter();
  if (!fallback.empty()) return Target{Kind::Installed, fallback, ""};
  return base::Fail("no printer specified and no Windows default printer is set");
}

}  // namespace printer
