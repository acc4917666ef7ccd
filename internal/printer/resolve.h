// Printer resolution: from the printer text of a request to a target.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace printer {

inline constexpr const char* kDefaultRawPort = "9100";


// The installed-printer side of resolution, replaceable in tests.
struct Inventory {
  std::function<base::Result<std::vector<Printer>>()> list;
  std::function<std::string()> defaultPrinter;
};
base::Result<Target> resolveWith(std::string_view requested, const std::map<std::string, config::PinnedPrinter>& pinned,
                                 const Inventory& inventory);

// looksLikeAddress returns host:port for a private network address (with or
// without port; 9100 when none) and true, else "" and false.
bool looksLikeAddress(std::string_view text, std::string* address);
// isPrivateHost: a numeric IPv4/IPv6 literal in a private or loopback range.
bool isPrivateHost(std::string_view host);

}  // namespace printer
