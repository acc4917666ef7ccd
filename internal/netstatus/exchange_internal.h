// One short question-and-answer on a fresh TCP connection, on plain sockets
// (exchange_linux.cpp, exchange_windows.cpp). The status prober's only use
// of the network.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace netstatus {

enum class Ending {
  kComplete,    // done() accepted the reply
  kTimedOut,    // the deadline passed first (reply holds what came)
  kClosed,      // the peer closed or reset the connection first
  kDialFailed,  // no connection: refused, unreachable, timed out, bad address
  kSendFailed,
};

struct Exchanged {
  Ending ending = Ending::kDialFailed;
  std::string reply;
  std::string error;  // "step: cause" for kDialFailed and kSendFailed
};

// exchange connects to address ("host:port", "[v6]:port"), sends query and
// reads until done(reply so far) is true, the peer closes, or the deadline
// passes; connect, send and read all count against the one deadline.
Exchanged exchange(std::string_view address, std::string_view query, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool(std::string_view)>& done);

}  // namespace netstatus
