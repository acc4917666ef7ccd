// The platform-independent half of the MAC lookup: which texts are looked
// up at all, and how an answer is formatted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace netprinter::mac {

using IPv4 = std::array<uint8_t, 4>;

// ResolveFunc asks the system for the hardware address of ip: it fills mac
// (6 bytes) and *len (the bytes written) and returns 0 on success.
using ResolveFunc = std::function<uint32_t(const IPv4& ip, uint8_t* mac, uint32_t* len)>;

// parseTarget accepts an IPv4 literal, or an IPv4-mapped IPv6 literal
// (::ffff:a.b.c.d), and gives its four bytes. Anything else (a host name, a
// port, another IPv6 address, an empty text) is refused.
bool parseTarget(std::string_view host, IPv4* out);

// lookupWith applies the input rules, calls resolve only for an accepted
// address, and formats a full answer as "aa:bb:cc:dd:ee:ff".
std::string lookupWith(std::string_view host, const ResolveFunc& resolve);

std::string formatMAC(const uint8_t* mac);

}  // namespace netprinter::mac
