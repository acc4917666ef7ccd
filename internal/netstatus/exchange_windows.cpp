// The status exchange on Winsock: non-blocking connect, send and receive,
// each waited for with select against the one deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/host_port.h"
#include "internal/base/win32.h"
#include "internal/netstatus/exchange_internal.h"

namespace netstatus {

namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started before any socket or getaddrinfo call. call_once makes the first
// exchange on any thread do it, once per process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Kept as long long because it is split into seconds and microseconds for select's timeval.
long long msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::clamp<long long>(left + 1, 0, 1 << 30);
}

// kConnect watches the write set for success and the except set for failure.
enum class Wait { kRead, kWrite, kConnect };

// waitFor waits until s is ready for the wait; selects at least once even
// when the time is up, so a thread that ran late still sees what arrived in
// time. Returns 1 when ready (or, connecting, failed), 0 at the deadline, -1
// on a select failure.
int waitFor(SOCKET s, Wait wait, Clock::time_point deadline) {
  for (;;) {
    long long ms = msLeft(deadline);
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (wait == Wait::kRead) FD_SET(s, &rd);
    if (wait != Wait::kRead) FD_SET(s, &wr);
    if (wait == Wait::kConnect) FD_SET(s, &ex);  // a failed connect is reported here
    // For example, ms = 1250 gives tv {1, 250000}.
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores select's first argument.
    int n = ::select(0, &rd, &wr, &ex, &tv);
    if (n == SOCKET_ERROR) return -1;
    // Which set fired is not reported, so a connecting caller reads SO_ERROR to tell success from
    // failure.
    if (n > 0) return 1;
    if (ms == 0) return 0;
  }
}

struct Sock {
  SOCKET s = INVALID_SOCKET;
  ~Sock() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

std::string message(int code) { return base::SystemMessage(static_cast<DWORD>(code)); }

// connectOne returns 0 when the socket stands connected, else a Winsock
// error (WSAETIMEDOUT at the deadline).
int connectOne(const addrinfo* ai, Clock::time_point deadline, Sock* out) {
  out->s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (out->s == INVALID_SOCKET) return WSAGetLastError();
  u_long nonBlocking = 1;
  // Winsock has no SOCK_NONBLOCK flag, so FIONBIO sets non-blocking mode after creation. A pending
  // connect then fails with WSAEWOULDBLOCK.
  ioctlsocket(out->s, FIONBIO, &nonBlocking);
  if (::connect(out->s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return 0;
  int e = WSAGetLastError();
  if (e != WSAEWOULDBLOCK) return e;
  int ready = waitFor(out->s, Wait::kConnect, deadline);
  if (ready < 0) return WSAGetLastError();
  if (ready == 0) return WSAETIMEDOUT;
  int soErr = 0;
  int len = sizeof soErr;
  if (getsockopt(out->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) return WSAGetLastError();
  return soErr;
}

// These codes mean the peer ended the connection and are reported as kClosed rather than as a send
// failure.
bool closedBy(int e) { return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN; }

}  // namespace

Exchanged exchange(std::string_view address, std::string_view query, Clock::time_point deadline,
                   const std::function<bool(std::string_view)>& done) {
  Exchanged out;
  startWinsock();
  auto split = base::SplitHostPort(address);
  if (!split) {
    out.error = fmt::format("dial tcp: address {}: missing port in address", address);
    return out;
  }
  const std::string host(split->host), port(split->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // Either code is taken as meaning the host is a name rather than a literal, and the lookup is
  // repeated with resolution allowed.
  if (rc == WSAHOST_NOT_FOUND || rc == EAI_NONAME) {
    hints.ai_flags = 0;  // a name rather than a literal
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    out.error = fmt::format("dial tcp: lookup {}: {}", address, message(rc));
    return out;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  Sock conn;
  // The starting value makes the message read as a timeout if no attempt sets err.
  int err = WSAETIMEDOUT;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    Sock attempt;
    err = connectOne(ai, deadline, &attempt);
    if (err == 0) {
      // The swap hands the socket to conn and leaves attempt holding INVALID_SOCKET, so only
      // failed attempts are closed.
      std::swap(conn.s, attempt.s);
      break;
    }
    // A timeout ends the loop, because the shared deadline is spent for every remaining address.
    if (err == WSAETIMEDOUT) break;
  }
  if (conn.s == INVALID_SOCKET) {
    out.error = err == WSAETIMEDOUT ? fmt::format("dial tcp {}: i/o timeout", address)
                                    : fmt::format("dial tcp {}: connectex: {}", address, message(err));
    return out;
  }

  size_t sent = 0;
  while (sent < query.size()) {
    int n = ::send(conn.s, query.data() + sent, static_cast<int>(query.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int e = WSAGetLastError();
    if (closedBy(e)) {
      out.ending = Ending::kClosed;
      return out;
    }
    // Only WSAEWOULDBLOCK waits for write space. Any other error becomes -1 and ends as
    // kSendFailed with e's text.
    int ready = e == WSAEWOULDBLOCK ? waitFor(conn.s, Wait::kWrite, deadline) : -1;
    if (ready == 0) {
      out.ending = Ending::kTimedOut;
      return out;
    }
    if (ready < 0) {
      out.ending = Ending::kSendFailed;
      out.error = fmt::format("write tcp {}: wsasend: {}", address, message(e));
      return out;
    }
  }

  char buf[512];
  for (;;) {
    int n = ::recv(conn.s, buf, sizeof buf, 0);
    if (n > 0) {
      out.reply.append(buf, static_cast<size_t>(n));
      if (done(out.reply)) {
        out.ending = Ending::kComplete;
        return out;
      }
      continue;
    }
    // n == 0 is an orderly close. Any error other than WSAEWOULDBLOCK counts as closed, keeping
    // what reply came.
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
      out.ending = Ending::kClosed;  // an orderly close or a reset
      return out;
    }
    int ready = waitFor(conn.s, Wait::kRead, deadline);
    if (ready == 0) {
      out.ending = Ending::kTimedOut;
      return out;
    }
    if (ready < 0) {
      out.ending = Ending::kClosed;
      return out;
    }
  }
}

}  // namespace netstatus
