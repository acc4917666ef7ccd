// The change request of POST /config and how it is applied to the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace server {

// ConfigChange holds the keys that were present and not null.
struct ConfigChange {
  std::optional<std::string> defaultPrinter;
  std::optional<std::map<std::string, std::string>> networkPrinters;  // name -> address text
  // The pinned printers given as objects: their language, dpi and width
  // (Address and MAC unused). A printer given as an address text keeps the
  // keys it had.
  std::map<std::string, config::PinnedPrinter> printerKeys;
  std::optional<bool> enableDiscovery;
  std::optional<int64_t> receiptWidthDots;
  std::optional<bool> autoUpdate;
  std::optional<bool> printerStatus;
};

// decodeConfigChange reads the first JSON value of a request body; errors
// are the JSON decoder's texts ("EOF" for an empty body).
base::Result<ConfigChange> decodeConfigChange(std::string_view body);

// applyConfigChange applies the present keys in order: default printer,
// pinned printers (through buildPinnedMap with lookupMAC, then their
// language, dpi and width), discovery, receipt width (only when above 0),
// automatic updates, printer status.
void applyConfigChange(config::Config& c, const ConfigChange& change,
                       const std::function<std::string(std::string_view host)>& lookupMAC);

// managedChange looks at the keys of a change that the administrator's
// policy manages (settings.Managed): one that asks for another value than
// the policy's is named in the answer (the change is to be refused whole);
// one that asks for the policy's own value is dropped from the change, so
// the file keeps its value. Nothing managed: nothing to say.
std::optional<std::string> managedChange(ConfigChange& change, const config::Config& settings);

// postConfig carries out a POST /config with a change already decoded:
// the MAC addresses of new pinned addresses are looked up first, outside
// the settings lock; then update applies the change to the settings as they
// stand and saves them. Returns the saved settings or the save's error.
base::Result<config::Config> postConfig(
    const ConfigChange& change, const config::Config& snapshot,
    const std::function<std::string(std::string_view host)>& lookupMAC,
    const std::function<base::Result<config::Config>(const std::function<bool(config::Config&)>&)>& update);

}  // namespace server
