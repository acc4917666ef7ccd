// The PC's network interfaces with their flags and IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace netif {

struct IPv4Address {
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 4> mask{};
  bool hasMask = false;
};

struct Interface {
  std::string name;
  unsigned index = 0;  // the system's interface index (IPv6 scope)
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<IPv4Address> ipv4;
  bool hasIPv6 = false;
};

// List returns the interfaces in the system's order.
base::Result<std::vector<Interface>> List();

// MaskOnes returns the number of leading one-bits of a mask, or -1 when the
// mask is not a run of leading ones.
int MaskOnes(const std::array<uint8_t, 4>& mask);

}  // namespace netif
