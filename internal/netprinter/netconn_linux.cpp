// TCP client on BSD sockets: non-blocking connect and writes, waited for
// with poll.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/host_port.h"
#include "internal/netprinter/netconn.h"

namespace netprinter::net {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Round a partial millisecond up so we never spin with a zero wait.
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

std::string sockName(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// peerName names the address that a connection was made to. Not asked of the
// socket: a peer that resets the connection at once leaves nothing to ask.
std::string peerName(const addrinfo* ai) {
  sockaddr_storage sa{};
  std::memcpy(&sa, ai->ai_addr, std::min(sizeof sa, static_cast<size_t>(ai->ai_addrlen)));
  return sockName(sa);
}

// connectOne tries one resolved address; returns the socket or -1 with
// errno-style err (ETIMEDOUT when the deadline passed).
int connectOne(const addrinfo* ai, Clock::time_point deadline, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  for (;;) {
    // Poll at least once even when the time is up: on a busy machine this
    // thread may run only after the deadline, while the connection was
    // made in time.
    int wait = msLeft(deadline);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    if (n == 0) {
      if (wait > 0) continue;  // woke early: the loop head decides whether time is up
      *err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      *err = soErr;
      ::close(fd);
      return -1;
    }
    return fd;
  }
}

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
    local_ = std::move(other.local_);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

void Conn::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

base::Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto split = base::SplitHostPort(address);
  if (!split) return base::Errorf("dial tcp: address {}: missing port in address", address);
  const std::string host(split->host), port(split->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_NONAME) {
    // Not a numeric address: a name lookup (printer addresses are normally
    // literals, so this path is rare).
    hints.ai_flags = AI_NUMERICSERV;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) return base::Errorf("dial tcp: lookup {}: {}", address, gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  int err = ETIMEDOUT;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = connectOne(ai, deadline, &err);
    if (fd < 0) {
      if (err == ETIMEDOUT) break;
      continue;
    }
    Conn c;
    c.handle_ = fd;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) c.local_ = sockName(sa);
    c.remote_ = peerName(ai);
    return c;
  }
  if (err == ETIMEDOUT) return base::Errorf("dial tcp {}: i/o timeout", address);
  return base::Errorf("dial tcp {}: connect: {}", address, base::ErrnoText(err));
}

base::Status Conn::WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline, size_t* written) {
  *written = 0;
  const int fd = static_cast<int>(handle_);
  auto fail = [&](const std::string& cause) { return base::Errorf("write tcp {}->{}: {}", local_, remote_, cause); };
  while (*written < data.size()) {
    ssize_t n = ::send(fd, data.data() + *written, data.size() - *written, MSG_NOSIGNAL);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + base::ErrnoText(errno));
    for (;;) {
      int wait = msLeft(deadline);
      if (wait == 0) return fail("i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail("write: " + base::ErrnoText(errno));
      if (r > 0) break;
    }
  }
  return {};
}

}  // namespace netprinter::net
