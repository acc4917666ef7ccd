// Resolution against this machine's printers: the rules of
// internal/printer/resolve.h with the system spooler's list.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace printing {

// Resolve turns the requested printer text into a target: a pinned network
// printer, a private network address, an installed printer (matched without
// regard to case) or, for an empty text, the default printer. The installed
// printers are listed afresh on every call.
base::Result<printer::Target> Resolve(std::string_view requested, const std::map<std::string, config::PinnedPrinter>& pinned);

}  // namespace printing
