// The status exchange on BSD sockets: non-blocking connect, send and
// receive, each waited for with poll against the one deadline.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/host_port.h"
#include "internal/netstatus/exchange_internal.h"

namespace netstatus {

namespace {

using Clock = std::chrono::steady_clock;

// msLeft turns the deadline into a poll timeout in whole milliseconds, adding one so a truncated
// fraction still gets waited for: 299.6 ms left truncates to 299 and becomes 300. The clamp gives
// 0 once the deadline has passed and keeps the int cast from overflowing.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
}

// waitFor polls fd for events until the deadline; the last poll happens even
// when the time is up, so a thread that ran late still sees what arrived in
// time. Returns the revents, 0 at the deadline, -1 with errno on failure.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int wait = msLeft(deadline);
    pollfd p{fd, events, 0};
    // A wait of 0 makes poll return at once, which is the final look after the deadline.
    int n = ::poll(&p, 1, wait);
    // On EINTR the loop recomputes the wait, so a signal neither ends the wait early nor stretches
    // it past the deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n > 0) return p.revents;
    // Only an empty zero-timeout poll means the deadline. A timed poll that came back empty loops
    // once more and ends here with wait 0.
    if (wait == 0) return 0;
  }
}

// Fd closes its descriptor on scope exit, so every early return in exchange releases the socket.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// connectOne returns 0 when fd stands connected, else an errno value
// (ETIMEDOUT at the deadline).
int connectOne(const addrinfo* ai, Clock::time_point deadline, Fd* out) {
  // Non-blocking, so connect returns EINPROGRESS instead of blocking past the deadline.
  out->fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (out->fd < 0) return errno;
  if (::connect(out->fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // Writable means the connect has finished, well or not; SO_ERROR tells which.
  int ready = waitFor(out->fd, POLLOUT, deadline);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(out->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return errno;
  return soErr;
}

}  // namespace

Exchanged exchange(std::string_view address, std::string_view query, Clock::time_point deadline,
                   const std::function<bool(std::string_view)>& done) {
  Exchanged out;
  auto split = base::SplitHostPort(address);
  if (!split) {
    out.error = fmt::format("dial tcp: address {}: missing port in address", address);
    return out;
  }
  const std::string host(split->host), port(split->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The host is first taken as a numeric literal, so an IP address never goes to the resolver.
  // EAI_NONAME means it is a name, and the lookup repeats with resolution. The port must be
  // numeric in both cases.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;  // a name rather than a literal
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) {
    out.error = fmt::format("dial tcp: lookup {}: {}", address, gai_strerror(rc));
    return out;
  }
  // The guard frees the list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  Fd conn;
  int err = ETIMEDOUT;
  // Addresses are tried in resolver order, and a refused one moves on to the next. A timeout stops
  // the loop, since the one deadline has passed for all of them.
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    Fd attempt;
    err = connectOne(ai, deadline, &attempt);
    if (err == 0) {
      // The swap gives the live descriptor to conn and leaves -1 in attempt, so attempt's
      // destructor does not close it. Failed attempts close as they go out of scope.
      std::swap(conn.fd, attempt.fd);
      break;
    }
    if (err == ETIMEDOUT) break;
  }
  if (conn.fd < 0) {
    out.error = err == ETIMEDOUT ? fmt::format("dial tcp {}: i/o timeout", address)
                                 : fmt::format("dial tcp {}: connect: {}", address, base::ErrnoText(err));
    return out;
  }

  size_t sent = 0;
  while (sent < query.size()) {
    // MSG_NOSIGNAL makes a vanished peer return EPIPE instead of raising SIGPIPE, which would end
    // the process.
    ssize_t n = ::send(conn.fd, query.data() + sent, query.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      out.ending = Ending::kClosed;
      return out;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      out.ending = Ending::kSendFailed;
      out.error = fmt::format("write tcp {}: {}", address, base::ErrnoText(errno));
      return out;
    }
    // EAGAIN means the send buffer is full, so the loop waits for room within the deadline.
    int ready = waitFor(conn.fd, POLLOUT, deadline);
    if (ready == 0) {
      out.ending = Ending::kTimedOut;
      return out;
    }
    if (ready < 0) {
      out.ending = Ending::kSendFailed;
      out.error = fmt::format("write tcp {}: {}", address, base::ErrnoText(errno));
      return out;
    }
  }

  // done sees the whole reply so far after each chunk, so a reply split across packets is judged
  // once it is complete.
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.reply.append(buf, static_cast<size_t>(n));
      if (done(out.reply)) {
        out.ending = Ending::kComplete;
        return out;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is an orderly close, and any other errno is a reset or failure. Both end with
    // whatever reply has arrived, for the caller to judge.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      out.ending = Ending::kClosed;  // an orderly close or a reset
      return out;
    }
    int ready = waitFor(conn.fd, POLLIN, deadline);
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
