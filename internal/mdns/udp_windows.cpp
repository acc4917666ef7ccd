/*
 * Winsock side of UdpSocket, with the same steps as the POSIX one. Winsock is started once before
 * the first socket. The socket is made nonblocking with ioctlsocket, because socket() takes no
 * such flag here. Option values are passed as char pointers holding DWORDs. The SOCKET handle is
 * kept in the intptr_t field and cast back in each call. Errors are read with WSAGetLastError and
 * turned into text by SystemMessage. WaitAny uses select in place of poll, and a call that would
 * block reports SOCKET_ERROR, so Receive returns nullopt when no datagram is waiting.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "internal/base/win32.h"
#include "internal/mdns/udp.h"

namespace mdns {

namespace {
void startWinsock() {
  // A function-local static runs WSAStartup at most once, even with concurrent callers.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// WSAGetLastError is per thread and is overwritten by later socket calls, so Open reads it before
// closesocket.
std::string lastSocketError() { return base::SystemMessage(static_cast<DWORD>(WSAGetLastError())); }
}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family) {
  startWinsock();
  int af = family == Family::IPv4 ? AF_INET : AF_INET6;
  SOCKET s = ::socket(af, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::Errorf("socket: {}", lastSocketError());
  u_long nonBlocking = 1;
  int rc = ioctlsocket(s, FIONBIO, &nonBlocking);
  // Both family branches need ioctlsocket to have succeeded. If it failed, rc is already nonzero
  // and control goes straight to the cleanup.
  if (rc == 0 && family == Family::IPv4) {
    DWORD ttl = 255;
    rc = setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (rc == 0) rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else if (rc == 0) {
    DWORD hops = 255, on = 1;
    // Keeps this socket to IPv6 traffic, leaving IPv4 to its own socket.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    rc = setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, reinterpret_cast<const char*>(&hops), sizeof hops);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (rc == 0) rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    std::string err = lastSocketError();
    closesocket(s);
    return base::Errorf("udp socket: {}", err);
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(family, static_cast<intptr_t>(s)));
}

UdpSocket::~UdpSocket() { closesocket(static_cast<SOCKET>(fd_)); }

base::Status UdpSocket::SendMulticast4(const std::string& data, std::array<uint8_t, 4> group, uint16_t port,
                                       std::optional<std::array<uint8_t, 4>> via) {
  SOCKET s = static_cast<SOCKET>(fd_);
  in_addr ifaddr{};
  if (via) std::memcpy(&ifaddr, via->data(), 4);
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr), sizeof ifaddr) != 0)
    return base::Errorf("multicast interface: {}", lastSocketError());
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  std::memcpy(&dst.sin_addr, group.data(), 4);
  if (sendto(s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
      SOCKET_ERROR)
    return base::Errorf("send: {}", lastSocketError());
  return {};
}

base::Status UdpSocket::SendMulticast6(const std::string& data, std::array<uint8_t, 16> group, uint16_t port,
                                       unsigned ifindex) {
  SOCKET s = static_cast<SOCKET>(fd_);
  // IPV6_MULTICAST_IF takes a DWORD interface index.
  DWORD index = ifindex;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, reinterpret_cast<const char*>(&index), sizeof index) != 0)
    return base::Errorf("multicast interface: {}", lastSocketError());
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(port);
  dst.sin6_scope_id = ifindex;
  std::memcpy(&dst.sin6_addr, group.data(), 16);
  if (sendto(s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
      SOCKET_ERROR)
    return base::Errorf("send: {}", lastSocketError());
  return {};
}

std::optional<std::string> UdpSocket::Receive() {
  char buf[9000];
  int n = recv(static_cast<SOCKET>(fd_), buf, sizeof buf, 0);
  // WSAEWOULDBLOCK when no datagram is waiting, and any other failure, both map to nullopt.
  if (n == SOCKET_ERROR) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool UdpSocket::WaitAny(const std::vector<UdpSocket*>& sockets, std::chrono::milliseconds timeout) {
  fd_set set;
  FD_ZERO(&set);
  // The fd_set carries the socket handles themselves, and select ignores its first argument on
  // Windows.
  for (auto* s : sockets) FD_SET(static_cast<SOCKET>(s->fd_), &set);
  long long ms = std::max<long long>(0, timeout.count());
  // Milliseconds split into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  // select returns the ready count, 0 on timeout and SOCKET_ERROR on failure, so only a ready
  // socket gives true.
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace mdns
