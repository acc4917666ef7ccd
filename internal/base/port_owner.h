// Who listens on a local TCP port: named in the message when the agent's
// bind fails because the address is in use, and asked by the tray before it
// trusts a reply from the agent's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

struct PortHolder {
  uint32_t pid = 0;      // 0 when the process can't be seen or isn't reported
  std::string name;      // the process's image name, when known
  std::string account;   // Linux: the socket's owner, for a process that can't be seen
};

// ListenerOf returns the process listening on the IPv4 address ip (dotted)
// and port, counting listeners on the wildcard address, which hold the
// port as well; nothing when nobody listens there.
Result<std::optional<PortHolder>> ListenerOf(std::string_view ip, uint16_t port);

// HolderText is how messages name a holder: "python3 (pid 1234)", or
// "a process of nobody (uid 65534) that this account can't see", or "a
// process the system does not name" (Wine 8 reports no owner process ids).
std::string HolderText(const PortHolder& holder);

// HeldByText is what a failed bind appends to its message: " (held by …)",
// " (held by an unknown process: <cause>)", or nothing when the lookup
// found nobody (the holder went away meanwhile).
std::string HeldByText(std::string_view ip, uint16_t port);

// One listening socket of /proc/net/tcp or /proc/net/tcp6, found by
// FindListener.
struct ProcListener {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// FindListener reads the text of /proc/net/tcp (v6 false) or tcp6 (v6 true)
// and returns the listening socket on port whose address is ip (given as
// four bytes), the wildcard, or (tcp6) ip mapped into IPv6.
std::optional<ProcListener> FindListener(std::string_view table, bool v6, const uint8_t ip[4], uint16_t port);

}  // namespace base
