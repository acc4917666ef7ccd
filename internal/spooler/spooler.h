// The PC's installed printers (the Windows spooler, or CUPS on Linux):
// inventory, RAW jobs and label-image jobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/printer/printer.h"

namespace spooler {

// ListPrinters lists the installed printers (the spooler's, or the CUPS
// queues) with status and default mark.
base::Result<std::vector<printer::Printer>> ListPrinters();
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

// Printer status bits as the Windows spooler reports them; CUPS states are
// mapped onto the same bits so both platforms give the same texts.
namespace status {
inline constexpr uint32_t kPaused = 0x1;
inline constexpr uint32_t kError = 0x2;
inline constexpr uint32_t kPendingDeletion = 0x4;
inline constexpr uint32_t kPaperJam = 0x8;
inline constexpr uint32_t kPaperOut = 0x10;
inline constexpr uint32_t kOffline = 0x80;
inline constexpr uint32_t kBusy = 0x400;  // the spooler's "printing" bit
// The spooler's door-open bit. 0x200000 is its out-of-memory bit, which must
// not read as an open door.
inline constexpr uint32_t kDoorOpen = 0x400000;
}  // namespace status

// printerStatusText gives the one short text for a status word: the first
// condition that holds, in order of what a user must act on first.
std::string printerStatusText(uint32_t status);

// cupsStatusWord maps a CUPS printer-state (3 idle, 4 processing, 5 stopped)
// and its printer-state-reasons keywords onto the status bits above.
uint32_t cupsStatusWord(int state, const std::vector<std::string>& reasons);

// withoutUserInfo drops "user:password@" from a device URI, so that a
// printer's port never shows a credential.
std::string withoutUserInfo(std::string_view uri);

}  // namespace spooler
