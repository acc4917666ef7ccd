// MAC lookup through the kernel's neighbour table: a datagram to the host's
// discard port makes the kernel resolve the address, then /proc/net/arp
// tells the answer. The wait is bounded at about one second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/netprinter/mac.h"
#include "internal/netprinter/mac_internal.h"

namespace netprinter {

namespace {

constexpr auto kResolveWait = std::chrono::milliseconds(1000);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr unsigned kATFComplete = 0x02;  // ATF_COM: the entry holds an answer

// fromTable looks ip up in /proc/net/arp; true with the address when the
// entry is complete.
bool fromTable(const mac::IPv4& ip, uint8_t* out) {
  auto text = base::ReadFile("/proc/net/arp");
  if (!text) return false;
  char want[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, ip.data(), want, sizeof want);
  size_t pos = text->find('\n');  // skip the heading
  while (pos != std::string::npos && pos + 1 < text->size()) {
    size_t end = text->find('\n', pos + 1);
    std::string line = text->substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    char addr[64] = {}, hw[64] = {}, dev[64] = {};
    unsigned type = 0, flags = 0;
    unsigned b[6] = {};
    // IP address, HW type, Flags, HW address, Mask, Device
    if (std::sscanf(line.c_str(), "%63s 0x%x 0x%x %63s %*s %63s", addr, &type, &flags, hw, dev) != 5) continue;
    if (std::strcmp(addr, want) != 0 || !(flags & kATFComplete)) continue;
    if (std::sscanf(hw, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
    return true;
  }
  return false;
}

// provoke sends one empty datagram to the discard port, which needs the
// neighbour's address. Returns false when the host is this machine itself
// (loopback or one of its own addresses), which has no neighbour entry.
bool provoke(const mac::IPv4& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, ip.data(), 4);
  bool remote = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    bool own = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
               local.sin_addr.s_addr == to.sin_addr.s_addr;
    if (!own && ip[0] != 127) {
      remote = true;
      (void)::send(fd, "", 0, MSG_DONTWAIT);
    }
  }
  ::close(fd);
  return remote;
}

uint32_t resolveNeighbour(const mac::IPv4& ip, uint8_t* out, uint32_t* len) {
  if (fromTable(ip, out)) {
    *len = 6;
    return 0;
  }
  if (!provoke(ip)) return 1;
  const auto deadline = std::chrono::steady_clock::now() + kResolveWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
    if (fromTable(ip, out)) {
      *len = 6;
      return 0;
    }
  }
  return 1;
}

}  // namespace

std::string LookupMAC(std::string_view host) { return mac::lookupWith(host, resolveNeighbour); }

}  // namespace netprinter
