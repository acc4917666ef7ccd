// A UDP socket for one-shot multicast DNS queries: bound to an ephemeral
// port, so responders answer by unicast to it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace mdns {

class UdpSocket {
 public:
  enum class Family { IPv4, IPv6 };

  static base::Result<std::unique_ptr<UdpSocket>> Open(Family family);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Family family() const { return family_; }

  // SendMulticast4 sends to an IPv4 group through the interface that owns
  // the local address via (any address when absent).
  base::Status SendMulticast4(const std::string& data, std::array<uint8_t, 4> group, uint16_t port,
                              std::optional<std::array<uint8_t, 4>> via);
  // SendMulticast6 sends to an IPv6 group on the interface with this index.
  base::Status SendMulticast6(const std::string& data, std::array<uint8_t, 16> group, uint16_t port, unsigned ifindex);
  // Receive returns one datagram if one is waiting (it does not block).
  std::optional<std::string> Receive();

  // WaitAny waits until one of the sockets has a datagram or the timeout
  // passes; returns false on timeout.
  static bool WaitAny(const std::vector<UdpSocket*>& sockets, std::chrono::milliseconds timeout);

 private:
  UdpSocket(Family family, intptr_t fd) : family_(family), fd_(fd) {}
  Family family_;
  intptr_t fd_;
};

}  // namespace mdns
