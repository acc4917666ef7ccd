/*
 * Sends raw data to network printers and keeps pinned entries tied to their devices. A successful
 * send records the printer's MAC address once. A failed send looks for that MAC among freshly
 * discovered printers and retries once at the new address. Settings writes go through deps.update
 * on the live settings, and each write first checks that the entry still holds the address this
 * request saw. buildPinnedMapWith serves settings changes and keeps stored entries whose address
 * is unchanged.
 */
#include "internal/printing/delivery.h"

#include "internal/base/host_port.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/netprinter/mac.h"
#include "internal/netprinter/netprint.h"
#include "internal/printer/resolve.h"
#include "internal/printing/discovery_cache.h"
#include "internal/printing/status_gate.h"

namespace printing {

DeliveryDeps systemDelivery() {
  return DeliveryDeps{
      .send = netprinter::SendRaw,
      .lookupMAC = netprinter::LookupMAC,
      .update = config::Update,
      .rediscover =
          [] {
            Discovery().invalidate();
            // Recovery runs to the end even when the client has gone.
            return Discovery().get(base::Context::Background(), true);
          },
      .status = SystemStatusCache(),
  };
}

base::Status sendNetworkRawWith(const std::string& requested, const printer::Target& target, std::string_view data,
                                const config::Config& settings, const DeliveryDeps& deps) {
  auto sent = deps.send(target.address, data);
  if (sent) {
    learnMAC(requested, target, settings, deps);
    return {};
  }
  auto moved = recoverPinnedAddress(requested, target, settings, deps);
  // Without a recovered address, the first failure is returned. With one, the retry's result is
  // returned as it is, and no MAC is learned from the retry.
  if (!moved) return sent;
  return deps.send(*moved, data);
}

std::optional<std::string> recoverPinnedAddress(const std::string& requested, const printer::Target& target,
                                                const config::Config& settings, const DeliveryDeps& deps) {
  auto it = settings.NetworkPrinters.find(requested);
  // Only pinned entries with a known MAC can be recovered; a literal address or a printer whose
  // MAC is not yet learned is not.
  if (it == settings.NetworkPrinters.end() || it->second.MAC.empty()) return std::nullopt;
  const config::PinnedPrinter stored = it->second;
  const std::string name = base::Quote(requested);
  logx::Logf("recovery: {} unreachable at {}, searching for MAC {}", name, target.address, stored.MAC);

  std::optional<std::string> found;
  for (const auto& p : deps.rediscover()) {
    // The address that just failed is skipped, so a device still answering there does not count as
    // a match.
    if (p.Address.empty() || p.Address == target.address) continue;
    auto split = base::SplitHostPort(p.Address);
    if (!split) continue;
    if (!base::EqualFold(deps.lookupMAC(split->host), stored.MAC)) continue;
    if (found) {
      logx::Logf("recovery: {} \u2014 more than one device answers for MAC {}, refusing to guess", name, stored.MAC);
      return std::nullopt;
    }
    found = p.Address;
  }
  if (!found) {
    logx::Logf("recovery: {} \u2014 no device found for MAC {}", name, stored.MAC);
    return std::nullopt;
  }
  logx::Logf("recovery: {} moved {} -> {} (MAC {} confirmed), updating config", name, target.address, *found,
             stored.MAC);
  // Applied to the settings as they stand: an entry that a settings change
  // has removed or re-addressed meanwhile is left as that change made it.
  auto saved = deps.update([&](config::Config& c) {
    auto entry = c.NetworkPrinters.find(requested);
    if (entry == c.NetworkPrinters.end() || entry->second.Address != stored.Address) return false;
    // Only where it is: what the printer speaks stays as it was.
    entry->second.Address = *found;
    entry->second.MAC = stored.MAC;
    return true;
  });
  if (!saved) logx::Logf("recovery: print may succeed but could not persist healed address: {}", saved.error().message());
  // The found address is returned even when saving failed, so this job still goes there.
  return found;
}

void learnMAC(const std::string& requested, const printer::Target& target, const config::Config& settings,
              const DeliveryDeps& deps) {
  auto it = settings.NetworkPrinters.find(requested);
  if (it == settings.NetworkPrinters.end() || !it->second.MAC.empty()) return;
  const std::string storedAddress = it->second.Address;
  auto split = base::SplitHostPort(target.address);
  if (!split) return;
  std::string mac = deps.lookupMAC(split->host);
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
    entry->second.Address = target.address;
    entry->second.MAC = mac;
    // changed tells a written entry apart from one skipped by the checks above, so only a real
    // write is logged.
    changed = true;
    return true;
  });
  if (!saved) {
    logx::Logf("learnMAC: could not persist MAC for {}: {}", base::Quote(requested), saved.error().message());
    return;
  }
  if (changed) logx::Logf("learnMAC: recorded MAC {} for {}", mac, base::Quote(requested));
}

std::map<std::string, config::PinnedPrinter> buildPinnedMapWith(
    const std::map<std::string, config::PinnedPrinter>& current, const std::map<std::string, std::string>& requested,
    const std::function<std::string(std::string_view host)>& lookupMAC) {
  std::map<std::string, config::PinnedPrinter> out;
  for (const auto& [name, rawAddress] : requested) {
    std::string address(base::TrimSpace(rawAddress));
    // An entry whose trimmed address is unchanged is kept whole, with its MAC and its other
    // settings. Names absent from requested are dropped from the result.
    if (auto it = current.find(name); it != current.end() && it->second.Address == address) {
      out[name] = it->second;
      continue;
    }
    std::string mac;
    // A new or changed address gets a fresh entry holding only the address and a looked-up MAC.
    // Text that SplitHostPort cannot split leaves the MAC empty.
    if (auto split = base::SplitHostPort(address)) mac = lookupMAC(split->host);
    out[name] = config::PinnedPrinter{address, mac};
  }
  return out;
}

}  // namespace printing
