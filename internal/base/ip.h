// Numeric IP address literals. Only literals: no name is ever looked up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

// ParseIPv4 reads dotted decimal with exactly four parts and no leading zeros.
bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>& out);
// ParseIPv6 reads the standard textual forms, an IPv4 tail included; a zone
// ("%eth0") is refused.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& out);
// MappedIPv4 tells whether a 16-byte address is an IPv4-mapped one
// (::ffff:a.b.c.d) and gives its IPv4 form.
bool MappedIPv4(const uint8_t* v6, std::array<uint8_t, 4>& out);

}  // namespace base
