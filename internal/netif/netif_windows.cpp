/*
 * Lists the machine's network interfaces on Windows by binding GetAdaptersAddresses at first use
 * and turning each adapter into an Interface. The adapter list is fetched into one byte buffer,
 * which is grown and fetched again while the call reports it too small. Each adapter gets its
 * name, index and up, loopback and multicast flags. It also gets its IPv4 addresses, each with a
 * byte mask built from the prefix length, and a flag set when any IPv6 address is present.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "internal/base/lazy_library.h"
#include "internal/base/win32.h"
#include "internal/netif/netif.h"

namespace netif {

namespace {
// GetAdaptersAddresses lives in iphlpapi.dll, opened from the system folder
// at first use.
base::Result<decltype(&::GetAdaptersAddresses)> bindGetAdaptersAddresses() {
  static base::LazyLibrary iphlpapi("iphlpapi.dll");
  decltype(&::GetAdaptersAddresses) fn = nullptr;
  if (auto bound = iphlpapi.Bind("GetAdaptersAddresses", fn); !bound) return base::Fail(bound.error());
  return fn;
}
}  // namespace

base::Result<std::vector<Interface>> List() {
  auto bound = bindGetAdaptersAddresses();
  if (!bound) return base::Errorf("list network interfaces: {}", bound.error().message());
  auto getAdapters = *bound;
  // On ERROR_BUFFER_OVERFLOW the call writes the needed size back into size, so the next attempt
  // resizes to it; after four overflowing attempts the overflow code falls through to the error
  // return.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = getAdapters(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                     reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return base::Errorf("GetAdaptersAddresses: {}", base::SystemMessage(rc));
  std::vector<Interface> out;
  for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
    Interface i;
    i.name = base::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    // Ipv6IfIndex is preferred when nonzero; an adapter reporting 0 there takes IfIndex instead.
    i.index = a->Ipv6IfIndex ? a->Ipv6IfIndex : a->IfIndex;
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    i.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      if (sa->sa_family == AF_INET) {
        IPv4Address v4;
        // sin_addr is in network order, so address[0] is the first dotted octet.
        std::memcpy(v4.address.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        if (u->OnLinkPrefixLength <= 32) {
          uint32_t m = u->OnLinkPrefixLength == 0 ? 0 : ~uint32_t{0} << (32 - u->OnLinkPrefixLength);
          v4.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
          v4.hasMask = true;
        }
        i.ipv4.push_back(v4);
      } else if (sa->sa_family == AF_INET6) {
        i.hasIPv6 = true;
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace netif
