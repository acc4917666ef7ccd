// MAC lookup through the IP helper's SendARP, bound at first use.
#include <windows.h>

#include <cstring>

#include "internal/base/lazy_library.h"
#include "internal/netprinter/mac.h"
#include "internal/netprinter/mac_internal.h"

namespace netprinter {

namespace {

base::LazyLibrary iphlpapi("iphlpapi.dll");
base::LazyProc sendARP(iphlpapi, "SendARP");

using SendARPFunc = DWORD(WINAPI*)(ULONG destIP, ULONG srcIP, PVOID macAddr, PULONG macLen);

uint32_t resolveARP(const mac::IPv4& ip, uint8_t* out, uint32_t* len) {
  void* f = sendARP.Address();
  if (!f) return ERROR_PROC_NOT_FOUND;
  auto call = reinterpret_cast<SendARPFunc>(f);
  // The address bytes in network order, as they stand in memory.
  ULONG dest = 0;
  std::memcpy(&dest, ip.data(), 4);
  ULONG buf[2] = {0, 0};  // SendARP wants room for 6 bytes, ULONG-aligned
  ULONG n = 6;
  DWORD rc = call(dest, 0, buf, &n);
  if (rc != NO_ERROR) return rc;
  std::memcpy(out, buf, 6);
  *len = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace

std::string LookupMAC(std::string_view host) { return mac::lookupWith(host, resolveARP); }

}  // namespace netprinter
