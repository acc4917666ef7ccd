/*
 * getifaddrs yields one entry per address. Entries are merged by name into one Interface each, in
 * order of first appearance.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/netif/netif.h"

namespace netif {

base::Result<std::vector<Interface>> List() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errorf("getifaddrs: {}", base::ErrnoText(errno));
  std::vector<Interface> out;
  // Linear search by name. A new interface gets its index from if_nametoindex, which is 0 when the
  // lookup fails.
  auto find = [&](const char* name) -> Interface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    Interface i;
    i.name = name;
    i.index = ::if_nametoindex(name);
    out.push_back(std::move(i));
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    Interface& i = find(a->ifa_name);
    // Flags are set again from each of the interface's entries.
    i.up = a->ifa_flags & IFF_UP;
    i.loopback = a->ifa_flags & IFF_LOOPBACK;
    i.multicast = a->ifa_flags & IFF_MULTICAST;
    // An entry with no address still adds or updates its interface.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      IPv4Address v4;
      std::memcpy(v4.address.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET) {
        std::memcpy(v4.mask.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, 4);
        v4.hasMask = true;
      }
      i.ipv4.push_back(v4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      i.hasIPv6 = true;
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace netif
