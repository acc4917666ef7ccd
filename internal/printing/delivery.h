// Delivery to network printers: send, learn a pinned printer's MAC address,
// and find a moved pinned printer again by its MAC address.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace netstatus {
class Cache;
}

namespace printing {

// The system services that delivery uses, replaceable in tests.
struct DeliveryDeps {
  std::function<base::Status(const std::string& address, std::string_view data)> send;
  std::function<std::string(std::string_view host)> lookupMAC;
  // Applies a change to the settings as they stand and saves them, under
  // one lock (config::Update).
  std::function<base::Result<config::Config>(const std::function<bool(config::Config&)>&)> update;
  // Runs a fresh discovery (discarding the cached one) whatever the
  // settings say, and leaves its result in the cache.
  std::function<std::vector<printer::Printer>()> rediscover;
  // The printers' states around a job (status_gate.h); none: jobs are sent
  // without asking.
  std::shared_ptr<netstatus::Cache> status = nullptr;
};
DeliveryDeps systemDelivery();

// sendNetworkRawWith sends data to the target's address; on success it
// learns the pinned printer's MAC address, on failure it tries address
// recovery.
base::Status sendNetworkRawWith(const std::string& requested, const printer::Target& target, std::string_view data,
                                const config::Config& settings, const DeliveryDeps& deps);
// learnMAC records the pinned printer's MAC address when it is missing.
void learnMAC(const std::string& requested, const printer::Target& target, const config::Config& settings,
              const DeliveryDeps& deps);
// recoverPinnedAddress looks for the pinned printer's MAC address among
// freshly discovered printers; with exactly one match it stores and returns
// the new address.
std::optional<std::string> recoverPinnedAddress(const std::string& requested, const printer::Target& target,
                                                const config::Config& settings, const DeliveryDeps& deps);
// buildPinnedMapWith turns the requested name -> address map of a settings
// change into pinned entries, looking up the MAC addresses of new addresses.
std::map<std::string, config::PinnedPrinter> buildPinnedMapWith(
    const std::map<std::string, config::PinnedPrinter>& current, const std::map<std::string, std::string>& requested,
    const std::function<std::string(std::string_view host)>& lookupMAC);

}  // namespace printing
