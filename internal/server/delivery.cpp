#include "internal/server/delivery.h"

#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/printer/mac.h"
#include "internal/printer/netprint.h"
#include "internal/printer/resolve.h"

namespace server {

DeliveryDeps systemDelivery() {
  return DeliveryDeps{
      .send = printer::SendRaw,
      .lookupMAC = printer::LookupMAC,
      .update = config::Update,
  };
}

base::Status sendNetworkRaw(const std::string& requested, const printer::Target& target, std::string_view data,
                            const config::Config& settings) {
  return sendNetworkRawWith(requested, target, data, settings, systemDelivery());
}

base::Status sendNetworkRawWith(const std::string& requested, const printer::Target& target, std::string_view data,
                                const config::Config& settings, const DeliveryDeps& deps) {
  auto sent = deps.send(target.address, data);
  if (sent) {
    learnMAC(requested, target, settings, deps);
    return {};
  }
  // A failed send reports its own error. Finding a moved pinned printer by
  // its MAC address and sending there needs network discovery, which this
  // build does not have yet.
  return sent;
}

void learnMAC(const std::string& requested, const printer::Target& target, const config::Config& settings,
              const DeliveryDeps& deps) {
  auto it = settings.NetworkPrinters.find(requested);
  if (it == settings.NetworkPrinters.end() || !it->second.MAC.empty()) return;
  const std::string storedAddress = it->second.Address;
  std::string host, port;
  if (!printer::SplitHostPort(target.address, &host, &port)) return;
  std::string mac = deps.lookupMAC(host);
  if (mac.empty()) return;

  // The change applies to the settings as they stand now, not to this
  // request's copy: a /config change saved meanwhile stays. If the entry
  // is gone, has another address or already has a MAC address, the answer
  // no longer belongs to it.
  bool changed = false;
  auto saved = deps.update([&](config::Config& c) {
    auto entry = c.NetworkPrinters.find(requested);
    if (entry == c.NetworkPrinters.end() || !entry->second.MAC.empty() || entry->second.Address != storedAddress)
      return false;
    entry->second = config::PinnedPrinter{target.address, mac};
    changed = true;
    return true;
  });
  if (!saved) {
    logx::Logf("learnMAC: could not persist MAC for {}: {}", base::Quote(requested), saved.error().message());
    return;
  }
  if (changed) logx::Logf("learnMAC: recorded MAC {} for {}", mac, base::Quote(requested));
}

std::map<std::string, config::PinnedPrinter> buildPinnedMap(const std::map<std::string, config::PinnedPrinter>& current,
                                                            const std::map<std::string, std::string>& requested) {
  return buildPinnedMapWith(current, requested, printer::LookupMAC);
}

std::map<std::string, config::PinnedPrinter> buildPinnedMapWith(
    const std::map<std::string, config::PinnedPrinter>& current, const std::map<std::string, std::string>& requested,
    const std::function<std::string(std::string_view host)>& lookupMAC) {
  std::map<std::string, config::PinnedPrinter> out;
  for (const auto& [name, rawAddress] : requested) {
    std::string address(base::TrimSpace(rawAddress));
    if (auto it = current.find(name); it != current.end() && it->second.Address == address) {
      out[name] = it->second;
      continue;
    }
    std::string host, port, mac;
    if (printer::SplitHostPort(address, &host, &port)) mac = lookupMAC(host);
    out[name] = config::PinnedPrinter{address, mac};
  }
  return out;
}

}  // namespace server
