// A thin TCP client layer for the raw printer port: a connect with a time-out
// and a write with a deadline, on plain sockets (BSD sockets or Winsock).
// Error texts read like "dial tcp 127.0.0.1:9: connect: connection refused"
// and "write tcp 127.0.0.1:40000->127.0.0.1:9100: i/o timeout".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace netprinter::net {

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept { *this = std::move(other); }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Close closes the connection; later calls do nothing.
  void Close();
  bool open() const { return handle_ != kNone; }

  // WriteAll writes all of data unless an error or the deadline stops it;
  // written counts the bytes handed to the connection either way.
  base::Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline, size_t* written);

 private:
  friend base::Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout);
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
  std::string local_, remote_;  // "ip:port", for error texts
};

// Dial opens a TCP connection to address ("host:port", "[v6]:port"),
// giving up when the time-out has passed.
base::Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace netprinter::net
