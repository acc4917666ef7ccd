/*
 * Checks whether an IPv4 netmask is a contiguous prefix and returns its length.
 */
#include "internal/netif/netif.h"

namespace netif {

int MaskOnes(const std::array<uint8_t, 4>& mask) {
  uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  uint32_t expect = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == expect ? ones : -1;
}

}  // namespace netif
