// Printer resolution: from the printer text of a request to a target.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace printer {

base::Result<Target> Resolve(std::string_view requested, const std::map<std::string, config::PinnedPrinter>& pinned);
// looksLikeAddress returns host:port for a private network address (with or
// without port; 9100 when none) and true, else "" and false.
bool looksLikeAddress(std::string_view text, std::string* address);
bool isPrivateHost(std::string_view host);
// SplitHostPort splits "host:port" ("[v6]:port" for IPv6).
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace printer
