// The PC's installed printers (the Windows spooler, or CUPS on Linux):
// inventory, RAW jobs and label-image jobs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/printer/printer.h"

namespace printer {

// EnumWindowsPrinters lists the installed printers with status and default mark.
base::Result<std::vector<Printer>> EnumWindowsPrinters();
// GetDefaultPrinter returns the default printer's name, "" when none is set.
std::string GetDefaultPrinter();
// EnumPrinterNames returns the installed printers' names (empty on failure,
// which is logged).
std::vector<std::string> EnumPrinterNames();
// RawPrint sends data as one RAW job titled "Tovrin Print Job".
base::Status RawPrint(const std::string& printerName, std::string_view data);
// PrintImages prints the image files as one job "Tovrin Label", one page per
// image stretched over a label of widthMM x heightMM.
base::Status PrintImages(const std::string& printerName, const std::vector<std::string>& imageFiles, double widthMM,
                         double heightMM);

}  // namespace printer
