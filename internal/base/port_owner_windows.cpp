// Windows: the owner's process id from iphlpapi's table of listening TCP
// sockets (bound at first use, from the system folder only), then the image
// name of that process from a process snapshot, which any user may take.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "internal/base/lazy_library.h"
#include "internal/base/port_owner.h"
#include "internal/base/win32.h"
// after <windows.h>
#include <tlhelp32.h>

namespace base {

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

GetExtendedTcpTableFn bindGetExtendedTcpTable() {
  // Bound once, on the first call, through a function-local static. The result of Bind is ignored,
  // so the pointer stays null when the library or the function is missing, and ListenerOf reports
  // that.
  static GetExtendedTcpTableFn fn = [] {
    static LazyLibrary iphlpapi("iphlpapi.dll");
    GetExtendedTcpTableFn bound = nullptr;
    (void)iphlpapi.Bind("GetExtendedTcpTable", bound);
    return bound;
  }();
  return fn;
}

Result<std::vector<unsigned char>> listeners(GetExtendedTcpTableFn get, ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // On ERROR_INSUFFICIENT_BUFFER the call writes the size it needs into size; the extra 4096 bytes
  // leave room for sockets opened before the next call. After four short attempts the loop stops,
  // and the last code is reported as an error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    rc = get(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) buf.resize(size + 4096);
  }
  if (rc != NO_ERROR) return Errorf("GetExtendedTcpTable: {}", SystemMessage(rc));
  return buf;
}

std::optional<DWORD> ownerV4(const std::vector<unsigned char>& buf, const uint8_t ip[4], uint16_t port) {
  auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The port is in network byte order in the low 16 bits of dwLocalPort, so ntohs turns it back
    // into a number before the comparison.
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    uint8_t local[4];
    // dwLocalAddr is in network byte order, so its bytes, copied out, read in the same order as
    // ip.
    std::memcpy(local, &row.dwLocalAddr, 4);
    // An address of 0 is the wildcard, which holds the port for every address.
    if (std::memcmp(local, ip, 4) == 0 || row.dwLocalAddr == 0) return row.dwOwningPid;
  }
  return std::nullopt;
}

std::optional<DWORD> ownerV6(const std::vector<unsigned char>& buf, const uint8_t ip[4], uint16_t port) {
  static const uint8_t zero[16] = {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    const UCHAR* a = row.ucLocalAddr;
    // Since ip is IPv4, a v6 row matches only as the all-zero wildcard or as ip in its IPv4-mapped
    // form.
    if (std::memcmp(a, zero, 16) == 0 || (std::memcmp(a, mapped, 12) == 0 && std::memcmp(a + 12, ip, 4) == 0)) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::string imageName(DWORD pid) {
  // The snapshot lists every process. The name stays empty when the snapshot fails or when pid is
  // no longer in it.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return "";
  std::string name;
  PROCESSENTRY32W entry{};
  // dwSize must be set before Process32FirstW, which fails without it.
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == pid) {
      name = Narrow(entry.szExeFile);
      break;
    }
  }
  CloseHandle(snapshot);
  return name;
}

}  // namespace

Result<std::optional<PortHolder>> ListenerOf(std::string_view ip, uint16_t port) {
  uint8_t address[4];
  if (InetPtonA(AF_INET, std::string(ip).c_str(), address) != 1) return Errorf("invalid IPv4 address {}", ip);
  auto get = bindGetExtendedTcpTable();
  // Without the function, the lookup fails with the system's text for a missing procedure.
  if (!get) return Errorf("GetExtendedTcpTable: {}", SystemMessage(ERROR_PROC_NOT_FOUND));
  auto v4 = listeners(get, AF_INET);
  // A failing IPv4 table ends the lookup, while a failing IPv6 table below is passed over.
  if (!v4) return Fail(v4.error());
  std::optional<DWORD> pid = ownerV4(*v4, address, port);
  if (!pid) {
    // A dual-stack listener on the IPv6 wildcard holds the port as well;
    // a system without IPv6 has no such table.
    if (auto v6 = listeners(get, AF_INET6)) pid = ownerV6(*v6, address, port);
  }
  if (!pid) return std::optional<PortHolder>{};
  PortHolder holder;
  // A row owned by pid 0 gives a holder with pid 0, which HolderText words as a process the system
  // does not name, whatever name the snapshot gave.
  holder.pid = *pid;
  holder.name = imageName(*pid);
  return holder;
}

}  // namespace base
