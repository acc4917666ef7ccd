/*
 * POSIX side of UdpSocket. Open makes a nonblocking, close-on-exec datagram socket, sets the
 * multicast TTL or hop limit to 255, and binds it to the wildcard address with port 0, so the
 * kernel picks the port. Each send first picks the outgoing interface with a socket option, then
 * calls sendto. WaitAny polls the sockets for readability. Receive takes at most one datagram
 * without blocking, so a caller can wait and then drain each socket until it yields nothing.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/mdns/udp.h"

namespace mdns {

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(Family family) {
  int af = family == Family::IPv4 ? AF_INET : AF_INET6;
  int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("socket: {}", base::ErrnoText(errno));
  // The IPv6 hop limit takes an int. The IPv4 TTL below is passed as an unsigned char.
  int ttl = 255;
  int rc;
  if (family == Family::IPv4) {
    unsigned char t = 255;
    rc = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // bind runs only if the option was set; rc carries the first failure to the cleanup below.
    if (rc == 0) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    rc = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (rc == 0) rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return base::Errorf("udp socket: {}", base::ErrnoText(err));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(family, fd));
}

UdpSocket::~UdpSocket() { ::close(static_cast<int>(fd_)); }

base::Status UdpSocket::SendMulticast4(const std::string& data, std::array<uint8_t, 4> group, uint16_t port,
                                       std::optional<std::array<uint8_t, 4>> via) {
  int fd = static_cast<int>(fd_);
  in_addr ifaddr{};
  // With no via address, ifaddr stays all-zero (INADDR_ANY) and the kernel picks the interface.
  if (via) std::memcpy(&ifaddr, via->data(), 4);
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0)
    return base::Errorf("multicast interface: {}", base::ErrnoText(errno));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  std::memcpy(&dst.sin_addr, group.data(), 4);
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
    return base::Errorf("send: {}", base::ErrnoText(errno));
  return {};
}

base::Status UdpSocket::SendMulticast6(const std::string& data, std::array<uint8_t, 16> group, uint16_t port,
                                       unsigned ifindex) {
  int fd = static_cast<int>(fd_);
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof ifindex) != 0)
    return base::Errorf("multicast interface: {}", base::ErrnoText(errno));
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(port);
  // The scope id ties a link-scoped group address to the chosen interface.
  dst.sin6_scope_id = ifindex;
  std::memcpy(&dst.sin6_addr, group.data(), 16);
  if (::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0)
    return base::Errorf("send: {}", base::ErrnoText(errno));
  return {};
}

std::optional<std::string> UdpSocket::Receive() {
  char buf[9000];
  ssize_t n = ::recv(static_cast<int>(fd_), buf, sizeof buf, 0);
  // "Nothing waiting" (EAGAIN) and real errors both come back as nullopt.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool UdpSocket::WaitAny(const std::vector<UdpSocket*>& sockets, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (auto* s : sockets) fds.push_back({static_cast<int>(s->fd_), POLLIN, 0});
  // A negative timeout is clamped to 0, which makes poll return at once. Timeout (0) and error
  // (-1) both give false.
  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout.count())));
  return rc > 0;
}

}  // namespace mdns
