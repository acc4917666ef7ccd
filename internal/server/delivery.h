// Delivery to network printers: send, learn a pinned printer's MAC address,
// and find a moved pinned printer again by its MAC address.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace server {

// sendNetworkRaw sends data to the target's address; on success it learns
// the pinned printer's MAC address, on failure it tries address recovery.
base::Status sendNetworkRaw(const std::string& requested, const printer::Target& target, std::string_view data,
                            const config::Config& settings);
// buildPinnedMap turns the requested name -> address map into pinned entries.
std::map<std::string, config::PinnedPrinter> buildPinnedMap(const std::map<std::string, config::PinnedPrinter>& current,
                                                            const std::map<std::string, std::string>& requested);

}  // namespace server
