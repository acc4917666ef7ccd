/*
 * Resolves the requested printer text with the shared rules of printer::resolveWith, taking
 * installed printers from the spooler's enumeration and its default printer.
 */
#include "internal/printing/resolve.h"

#include "internal/printer/resolve.h"
#include "internal/spooler/spooler.h"

namespace printing {

base::Result<printer::Target> Resolve(std::string_view requested,
                                      const std::map<std::string, config::PinnedPrinter>& pinned) {
  return printer::resolveWith(requested, pinned, printer::Inventory{spooler::EnumWindowsPrinters, spooler::GetDefaultPrinter});
}

}  // namespace printing
