// TCP client on Winsock: non-blocking connect and writes, waited for with
// select.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/host_port.h"
#include "internal/base/win32.h"
#include "internal/netprinter/netconn.h"

namespace netprinter::net {

namespace {

using Clock = std::chrono::steady_clock;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

long long msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::clamp<long long>(left + 1, 0, 1 << 30);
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

// waitWritable waits until s can be written (or, connecting, has failed);
// returns 1 when ready, 0 at the deadline, -1 on a select failure.
int waitWritable(SOCKET s, Clock::time_point deadline, bool connecting) {
  for (;;) {
    // Select at least once even when the time is up: on a busy machine this
    // thread may run only after the deadline, while the socket got ready in time.
    long long ms = msLeft(deadline);
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    if (connecting) FD_SET(s, &ex);  // a failed connect is reported here
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    int n = ::select(0, nullptr, &wr, connecting ? &ex : nullptr, &tv);
    if (n == SOCKET_ERROR) return -1;
    if (n > 0) return 1;
    if (ms == 0) return 0;
  }
}

SOCKET connectOne(const addrinfo* ai, Clock::time_point deadline, int* err) {
  SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
  int e = WSAGetLastError();
  if (e != WSAEWOULDBLOCK) {
    *err = e;
    closesocket(s);
    return INVALID_SOCKET;
  }
  int ready = waitWritable(s, deadline, true);
  if (ready <= 0) {
    *err = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  int soErr = 0;
  int len = sizeof soErr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = WSAGetLastError();
  if (soErr != 0) {
    *err = soErr;
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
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
  if (handle_ != kNone) closesocket(static_cast<SOCKET>(std::exchange(handle_, kNone)));
}

base::Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  startWinsock();
  auto split = base::SplitHostPort(address);
  if (!split) return base::Errorf("dial tcp: address {}: missing port in address", address);
  const std::string host(split->host), port(split->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc == WSAHOST_NOT_FOUND || rc == EAI_NONAME) {
    hints.ai_flags = 0;  // a name rather than a literal
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) return base::Errorf("dial tcp: lookup {}: {}", address, base::SystemMessage(static_cast<DWORD>(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  int err = WSAETIMEDOUT;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    SOCKET s = connectOne(ai, deadline, &err);
    if (s == INVALID_SOCKET) {
      if (err == WSAETIMEDOUT) break;
      continue;
    }
    Conn c;
    c.handle_ = static_cast<intptr_t>(s);
    sockaddr_storage sa{};
    int len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) c.local_ = sockName(sa);
    c.remote_ = peerName(ai);
    return c;
  }
  if (err == WSAETIMEDOUT) return base::Errorf("dial tcp {}: i/o timeout", address);
  return base::Errorf("dial tcp {}: connectex: {}", address, base::SystemMessage(static_cast<DWORD>(err)));
}

base::Status Conn::WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline, size_t* written) {
  *written = 0;
  const auto s = static_cast<SOCKET>(handle_);
  auto fail = [&](const std::string& cause) { return base::Errorf("write tcp {}->{}: {}", local_, remote_, cause); };
  while (*written < data.size()) {
    // send takes an int length: hand the data over in pieces.
    int chunk = static_cast<int>(std::min<size_t>(data.size() - *written, 1 << 20));
    int n = ::send(s, data.data() + *written, chunk, 0);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    int e = WSAGetLastError();
    if (n == SOCKET_ERROR && e != WSAEWOULDBLOCK) return fail("wsasend: " + base::SystemMessage(static_cast<DWORD>(e)));
    int ready = waitWritable(s, deadline, false);
    if (ready == 0) return fail("i/o timeout");
    if (ready < 0) return fail("wsasend: " + base::SystemMessage(static_cast<DWORD>(WSAGetLastError())));
  }
  return {};
}

}  // namespace netprinter::net
