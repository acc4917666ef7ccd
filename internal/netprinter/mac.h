// MAC address lookup of a host on the local network.
#pragma once

#include <string>
#include <string_view>

namespace netprinter {

// LookupMAC returns the MAC address of an IPv4 host ("aa:bb:cc:dd:ee:ff",
// lower case) or "" when it is unknown or host is not an IP literal.
std::string LookupMAC(std::string_view host);

}  // namespace netprinter
