// The Windows print spooler (winspool.drv) and GDI (gdi32.dll) as tables of
// procedures, and the printing algorithms written against those tables so
// that tests can hand them fakes. Included only from *_windows.cpp files.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imaging/image.h"
#include "internal/printer/printer.h"

// <winspool.h> maps these names to their W forms; ours are plain functions.
#undef GetDefaultPrinter
#undef EnumPrinters
#undef OpenPrinter
#undef DocumentProperties

namespace spooler::win {

// Clean-ups registered as resources are acquired, run in reverse order when
// the operation returns, whichever way it returns. Their results are not
// looked at.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

struct SpoolerProcs {
  decltype(&::EnumPrintersW) EnumPrintersW;
  decltype(&::GetDefaultPrinterW) GetDefaultPrinterW;
  decltype(&::OpenPrinterW) OpenPrinterW;
  decltype(&::ClosePrinter) ClosePrinter;
  decltype(&::DocumentPropertiesW) DocumentPropertiesW;
  decltype(&::StartDocPrinterW) StartDocPrinterW;
  decltype(&::EndDocPrinter) EndDocPrinter;
  decltype(&::StartPagePrinter) StartPagePrinter;
  decltype(&::EndPagePrinter) EndPagePrinter;
  decltype(&::WritePrinter) WritePrinter;
};

struct GdiProcs {
  decltype(&::CreateDCW) CreateDCW;
  decltype(&::DeleteDC) DeleteDC;
  decltype(&::StartDocW) StartDocW;
  decltype(&::EndDoc) EndDoc;
  decltype(&::StartPage) StartPage;
  decltype(&::EndPage) EndPage;
  decltype(&::StretchDIBits) StretchDIBits;
  decltype(&::GetDeviceCaps) GetDeviceCaps;
  decltype(&::SetStretchBltMode) SetStretchBltMode;
};

// The system's procedures. Each library is loaded at the first call of any
// of its procedures and each procedure is looked up at its own first call,
// once, under a lock. A procedure that can't be bound fails like a failed
// call: it returns 0 (or null) with the reason as the thread's last error.
const SpoolerProcs& systemSpooler();
const GdiProcs& systemGdi();

// utf16PtrToString reads a zero-terminated UTF-16 text ("" for null); an
// unpaired surrogate becomes U+FFFD.
std::string utf16PtrToString(const wchar_t* text);
// utf16ToString reads at most max units, stopping at the first zero.
std::string utf16ToString(const wchar_t* text, size_t max);

// winName is a printer name as a zero-terminated UTF-16 text; a name with a
// NUL in it fails with "bad printer name %q: invalid argument".
base::Result<std::wstring> winName(const std::string& name);

base::Result<std::vector<printer::Printer>> enumPrinters(const SpoolerProcs& sp);
std::string defaultPrinter(const SpoolerProcs& sp);
base::Status rawPrint(const SpoolerProcs& sp, const std::string& name, std::string_view data);

// printerDC opens a device context whose paper is the label size; the
// caller deletes it.
base::Result<HDC> printerDC(const SpoolerProcs& sp, const GdiProcs& gdi, const std::string& name, double widthMM,
                            double heightMM);
// printPages prints decoded images as one document, one page each,
// stretched over the printable area.
base::Status printPages(const SpoolerProcs& sp, const GdiProcs& gdi, const std::string& name,
                        const std::vector<imaging::Image>& images, double widthMM, double heightMM);

}  // namespace spooler::win
