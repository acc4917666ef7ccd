// Raw delivery to network printers and reachability probes.
#include "internal/netprinter/netprint.h"

#include "internal/logx/logx.h"
#include "internal/netprinter/netconn.h"

namespace netprinter {

base::Status SendRaw(const std::string& address, std::string_view data) {
  if (data.empty()) return base::Fail("no data to print");
  logx::Logf("NET print \u2192 {} bytes={}", address, data.size());
  auto conn = net::Dial(address, kConnectTimeout);
  if (!conn) return base::Errorf("cannot reach printer at {}: {}", address, conn.error().message());
  // The deadline counts from the moment the connection stands.
  const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  size_t written = 0;
  if (auto s = conn->WriteAll(data, deadline, &written); !s)
    return base::Errorf("write to {} failed after {} bytes: {}", address, written, s.error().message());
  // Nothing is read back: closing the connection ends the job.
  conn->Close();
  logx::Logf("NET print OK \u2014 wrote {} bytes to {}", written, address);
  return {};
}

bool Probe(const std::string& address, std::chrono::milliseconds timeout) {
  auto conn = net::Dial(address, timeout);
  return conn.has_value();
}

}  // namespace netprinter
