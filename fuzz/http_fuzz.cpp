// libFuzzer target: the HTTP server fed raw bytes. One server::HttpServer
// listens on 127.0.0.1 (an ephemeral port) for the whole run, with small
// limits so that the limit paths are reached, and a handler that echoes the
// request. Each input is written on a fresh loopback connection, which is
// then half-closed and read until the server closes it (or a time-out).
// After each input the process's threads are counted, and every few
// thousand inputs its descriptors, so that a connection or a handler thread
// that is never released shows up as a failure.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "internal/server/http.h"
#include "internal/server/http_server.h"

namespace {

constexpr auto kReadLimit = std::chrono::seconds(10);
// Handlers run on the server's pool, which keeps a thread for a while after
// its task and makes a new one for a request that finds none idle. With one
// input at a time it needs one or two; a handler that never ends keeps its
// thread, and the inputs after it need new ones until this many are alive.
constexpr size_t kMaxPoolThreads = 4;

void echo(const server::Request& req, server::Response& res) {
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = req.method + " " + req.path + "?" + req.rawQuery + "\n";
  for (const auto& [name, value] : req.headers) res.body += name + ": " + value + "\n";
  res.body += "\n" + req.body;
  if (req.path == "/status/204") res.status = 204;
}

int serverPort() {
  static int port = [] {
    server::Limits limits;
    limits.readHeaderTimeout = std::chrono::milliseconds(500);
    limits.writeTimeout = std::chrono::milliseconds(2000);
    limits.maxHeaderBytes = 512;  // "512 bytes" in the 431 reply
    limits.maxBodyBytes = 1024;   // "1 KiB" in the 413 reply
    // Lives as long as the process; its serving thread is never joined.
    auto* srv = new server::HttpServer("127.0.0.1:0", echo, limits);
    if (auto s = srv->Listen(); !s) fuzzing::Fail("http_fuzz", "listen: " + s.error().message());
    std::thread([srv] { (void)srv->Serve(); }).detach();
    return srv->Port();
  }();
  return port;
}

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

// connectToServer opens a loopback connection to the server without
// blocking, so that a signal (libFuzzer's time-out alarm) can't cut the
// connect short; a client port that is not free yet is waited for.
int connectToServer(std::chrono::steady_clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fuzzing::Fail("http_fuzz", std::string("socket: ") + std::strerror(errno));
    int err = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 100) <= 0 && std::chrono::steady_clock::now() < deadline) {
      }
      socklen_t len = sizeof err;
      if (!(p.revents & (POLLOUT | POLLERR | POLLHUP)))
        err = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err == 0) return fd;
    close(fd);
    if ((err != EADDRNOTAVAIL && err != EAGAIN) || std::chrono::steady_clock::now() > deadline)
      fuzzing::Fail("http_fuzz", std::string("connect to the server: ") + std::strerror(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// exchange writes the input on a new connection, half-closes it and reads
// until the server closes. Returns false on a time-out.
bool exchange(std::string_view input) {
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  const int fd = connectToServer(deadline);
  // Write and read side by side: the server may answer (and close) before
  // it has taken all of the input.
  size_t sent = 0;
  bool writing = true, timedOut = false;
  if (input.empty()) {
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) < 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) writing = false;
      if (sent == input.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // FUZZ_VERBOSE=1 shows what the server answers.
      static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
      if (verbose && n > 0) std::fwrite(buf, 1, static_cast<size_t>(n), stderr);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
  }
  close(fd);
  return !timedOut;
}

// The process's threads with the server serving and no request yet.
size_t& threadsAtStart() {
  static size_t n = 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)serverPort();
  threadsAtStart() = threadCount();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned long runs = 0;
  static size_t baseFds = 0;
  if (!exchange(std::string_view(reinterpret_cast<const char*>(data), size)))
    fuzzing::Fail("http_fuzz", "the server kept the connection open past " + std::to_string(kReadLimit.count()) + " s");

  // A pool thread made for this input while the last one was on its way to
  // idle may still be starting; give the count the read limit to settle.
  const size_t limit = threadsAtStart() + kMaxPoolThreads;
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  while (threadCount() > limit) {
    if (std::chrono::steady_clock::now() > deadline)
      fuzzing::Fail("http_fuzz", "threads " + std::to_string(threadsAtStart()) + " -> " +
                                     std::to_string(threadCount()) + ": handler threads that never end");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Descriptors, compared with the first count now and then: a connection
  // that is never closed shows up here.
  if (++runs % 2048 == 1) {
    size_t fds = countEntries("/proc/self/fd");
    for (int i = 0; i < 50 && baseFds && fds > baseFds + 16; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fds = countEntries("/proc/self/fd");
    }
    if (!baseFds)
      baseFds = fds;
    else if (fds > baseFds + 16)
      fuzzing::Fail("http_fuzz", "descriptors " + std::to_string(baseFds) + " -> " + std::to_string(fds) + " after " +
                                     std::to_string(runs) + " inputs");
  }
  return 0;
}
