// The Windows printer inventory and RAW jobs over winspool.drv.
#include <algorithm>

#include "internal/base/lazy_library.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"
#include "internal/logx/logx.h"
#include "internal/spooler/spooler.h"
#include "internal/spooler/spooler_windows.h"

namespace spooler {

namespace win {

namespace {

base::LazyLibrary winspool("winspool.drv");
base::LazyProc pEnumPrintersW(winspool, "EnumPrintersW");
base::LazyProc pGetDefaultPrinterW(winspool, "GetDefaultPrinterW");
base::LazyProc pOpenPrinterW(winspool, "OpenPrinterW");
base::LazyProc pClosePrinter(winspool, "ClosePrinter");
base::LazyProc pDocumentPropertiesW(winspool, "DocumentPropertiesW");
base::LazyProc pStartDocPrinterW(winspool, "StartDocPrinterW");
base::LazyProc pEndDocPrinter(winspool, "EndDocPrinter");
base::LazyProc pStartPagePrinter(winspool, "StartPagePrinter");
base::LazyProc pEndPagePrinter(winspool, "EndPagePrinter");
base::LazyProc pWritePrinter(winspool, "WritePrinter");

std::string lastError() { return base::SystemMessage(GetLastError()); }

}  // namespace

const SpoolerProcs& systemSpooler() {
  static const SpoolerProcs procs{
      base::Thunk<&pEnumPrintersW, decltype(SpoolerProcs::EnumPrintersW)>::Call,
      base::Thunk<&pGetDefaultPrinterW, decltype(SpoolerProcs::GetDefaultPrinterW)>::Call,
      base::Thunk<&pOpenPrinterW, decltype(SpoolerProcs::OpenPrinterW)>::Call,
      base::Thunk<&pClosePrinter, decltype(SpoolerProcs::ClosePrinter)>::Call,
      base::Thunk<&pDocumentPropertiesW, decltype(SpoolerProcs::DocumentPropertiesW)>::Call,
      base::Thunk<&pStartDocPrinterW, decltype(SpoolerProcs::StartDocPrinterW)>::Call,
      base::Thunk<&pEndDocPrinter, decltype(SpoolerProcs::EndDocPrinter)>::Call,
      base::Thunk<&pStartPagePrinter, decltype(SpoolerProcs::StartPagePrinter)>::Call,
      base::Thunk<&pEndPagePrinter, decltype(SpoolerProcs::EndPagePrinter)>::Call,
      base::Thunk<&pWritePrinter, decltype(SpoolerProcs::WritePrinter)>::Call,
  };
  return procs;
}

std::string utf16ToString(const wchar_t* text, size_t max) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < max) {
      char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        base::AppendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    base::AppendUTF8(out, c);
  }
  return out;
}

std::string utf16PtrToString(const wchar_t* text) { return utf16ToString(text, static_cast<size_t>(-1)); }

base::Result<std::wstring> winName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return base::Errorf("bad printer name {}: invalid argument", base::Quote(name));
  return base::Widen(name);
}

base::Result<std::vector<printer::Printer>> enumPrinters(const SpoolerProcs& sp) {
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, returned = 0;
  if (!sp.EnumPrintersW(kFlags, nullptr, 2, nullptr, 0, &needed, &returned)) {
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER && needed == 0)
      return base::Errorf("EnumPrinters sizing call failed: {}", base::SystemMessage(code));
  }
  if (needed == 0) return std::vector<printer::Printer>{};

  // A printer added after the sizing call makes this call fail; the next
  // request lists afresh, so there is no second attempt here.
  std::vector<uint8_t> buffer(needed);
  returned = 0;
  if (!sp.EnumPrintersW(kFlags, nullptr, 2, buffer.data(), needed, &needed, &returned))
    return base::Errorf("EnumPrinters failed: {}", lastError());
  returned = std::min<DWORD>(returned, static_cast<DWORD>(buffer.size() / sizeof(PRINTER_INFO_2W)));

  const std::string fallback = defaultPrinter(sp);
  const auto* records = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  std::vector<printer::Printer> printers;
  for (DWORD i = 0; i < returned; ++i) {
    const PRINTER_INFO_2W& r = records[i];
    printer::Printer p;
    p.Name = utf16PtrToString(r.pPrinterName);
    if (p.Name.empty()) continue;
    p.Kind = printer::Kind::Installed;
    p.Port = utf16PtrToString(r.pPortName);
    p.Driver = utf16PtrToString(r.pDriverName);
    p.Status = printerStatusText(r.Status);
    p.Default = p.Name == fallback;
    printers.push_back(std::move(p));
  }
  return printers;
}

std::string defaultPrinter(const SpoolerProcs& sp) {
  DWORD length = 0;
  sp.GetDefaultPrinterW(nullptr, &length);
  if (length == 0) return "";
  std::vector<wchar_t> buffer(length);
  if (!sp.GetDefaultPrinterW(buffer.data(), &length)) return "";
  return utf16ToString(buffer.data(), buffer.size());
}

base::Status rawPrint(const SpoolerProcs& sp, const std::string& name, std::string_view data) {
  if (data.empty()) return base::Fail("no data to print");
  logx::Logf("RAW print \u2192 printer={} bytes={}", base::Quote(name), data.size());
  auto wide = winName(name);
  if (!wide) return base::Fail(wide.error());

  HANDLE printer = nullptr;
  if (!sp.OpenPrinterW(wide->data(), &printer, nullptr))
    return base::Errorf("cannot open printer {}: {}", base::Quote(name), lastError());
  Cleanups cleanups;
  cleanups.Add([&] { sp.ClosePrinter(printer); });

  wchar_t docName[] = L"Tovrin Print Job";
  wchar_t dataType[] = L"RAW";
  DOC_INFO_1W doc{docName, nullptr, dataType};
  if (sp.StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&doc)) == 0)
    return base::Errorf("StartDocPrinter failed for {}: {} \u2014 driver may not support RAW mode", base::Quote(name),
                        lastError());
  cleanups.Add([&] { sp.EndDocPrinter(printer); });

  if (!sp.StartPagePrinter(printer)) return base::Errorf("StartPagePrinter failed: {}", lastError());
  cleanups.Add([&] { sp.EndPagePrinter(printer); });

  DWORD written = 0;
  if (!sp.WritePrinter(printer, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &written))
    return base::Errorf("WritePrinter failed: {}", lastError());
  if (written == 0) return base::Fail("printer rejected the data (wrong command language?)");
  logx::Logf("RAW print OK \u2014 wrote {} bytes to {}", written, base::Quote(name));
  return {};
}

}  // namespace win

base::Result<std::vector<printer::Printer>> ListPrinters() { return win::enumPrinters(win::systemSpooler()); }

std::string GetDefaultPrinter() { return win::defaultPrinter(win::systemSpooler()); }

base::Status RawPrint(const std::string& printerName, std::string_view data) {
  return win::rawPrint(win::systemSpooler(), printerName, data);
}

}  // namespace spooler
