// Label images through GDI: a device context whose paper is the label size,
// one page per image, each image stretched over the printable area.
#include <cstring>

#include "internal/base/lazy_library.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"
#include "internal/imaging/dib.h"
#include "internal/logx/logx.h"
#include "internal/spooler/labels.h"
#include "internal/spooler/spooler.h"
#include "internal/spooler/spooler_windows.h"

namespace spooler {

namespace win {

namespace {

// gdi32.dll and each procedure are reached by name through LazyLibrary and LazyProc, not by
// import; systemGdi wraps them.
base::LazyLibrary gdi32("gdi32.dll");
base::LazyProc pCreateDCW(gdi32, "CreateDCW");
base::LazyProc pDeleteDC(gdi32, "DeleteDC");
base::LazyProc pStartDocW(gdi32, "StartDocW");
base::LazyProc pEndDoc(gdi32, "EndDoc");
base::LazyProc pStartPage(gdi32, "StartPage");
base::LazyProc pEndPage(gdi32, "EndPage");
base::LazyProc pStretchDIBits(gdi32, "StretchDIBits");
base::LazyProc pGetDeviceCaps(gdi32, "GetDeviceCaps");
base::LazyProc pSetStretchBltMode(gdi32, "SetStretchBltMode");

// Reads GetLastError, so it must run before any other call that could reset it; the error paths
// below capture it first for that reason.
std::string lastError() { return base::SystemMessage(GetLastError()); }

}  // namespace

// Built once, on first call, as a function-local static; printerDC and printPages take a GdiProcs
// parameter, so another table can be passed instead.
const GdiProcs& systemGdi() {
  static const GdiProcs procs{
      base::Thunk<&pCreateDCW, decltype(GdiProcs::CreateDCW)>::Call,
      base::Thunk<&pDeleteDC, decltype(GdiProcs::DeleteDC)>::Call,
      base::Thunk<&pStartDocW, decltype(GdiProcs::StartDocW)>::Call,
      base::Thunk<&pEndDoc, decltype(GdiProcs::EndDoc)>::Call,
      base::Thunk<&pStartPage, decltype(GdiProcs::StartPage)>::Call,
      base::Thunk<&pEndPage, decltype(GdiProcs::EndPage)>::Call,
      base::Thunk<&pStretchDIBits, decltype(GdiProcs::StretchDIBits)>::Call,
      base::Thunk<&pGetDeviceCaps, decltype(GdiProcs::GetDeviceCaps)>::Call,
      base::Thunk<&pSetStretchBltMode, decltype(GdiProcs::SetStretchBltMode)>::Call,
  };
  return procs;
}

// Opens the printer, reads the driver's document settings, sets a portrait user paper of the label
// size, lets the driver merge and check that, and makes a device context from the result; the
// caller must delete the DC.
base::Result<HDC> printerDC(const SpoolerProcs& sp, const GdiProcs& gdi, const std::string& name, double widthMM,
                            double heightMM) {
  auto wide = winName(name);
  if (!wide) return base::Fail(wide.error());

  // The handle serves only to read and adjust the document settings.
  HANDLE printer = nullptr;
  if (!sp.OpenPrinterW(wide->data(), &printer, nullptr))
    return base::Errorf("cannot open printer {}: {}", base::Quote(name), lastError());
  Cleanups cleanups;
  // Closes the printer handle on every return from here on, the successful one included.
  cleanups.Add([&] { sp.ClosePrinter(printer); });

  // With no buffers and mode 0, the call returns the byte size the driver's settings record needs,
  // private part included.
  LONG size = sp.DocumentPropertiesW(nullptr, printer, wide->data(), nullptr, nullptr, 0);
  if (size < 1) return base::Errorf("DocumentProperties returned bad size {} for {}", size, base::Quote(name));

  // Never smaller than the public part of the record, whose fields we set
  // below, whatever size the driver claims.
  std::vector<uint8_t> buffer(std::max<size_t>(static_cast<size_t>(size), sizeof(DEVMODEW)));
  auto* mode = reinterpret_cast<DEVMODEW*>(buffer.data());
  if (sp.DocumentPropertiesW(nullptr, printer, wide->data(), mode, nullptr, DM_OUT_BUFFER) < 0)
    return base::Errorf("DocumentProperties(OUT) failed for {}: {}", base::Quote(name), lastError());

  // The paper fields count tenths of a millimetre, so a 58 mm width must arrive as 580;
  // DMPAPER_USER makes the driver use width and length instead of a standard form.
  mode->dmFields |= DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH;
  mode->dmPaperSize = DMPAPER_USER;
  mode->dmPaperWidth = static_cast<short>(labelTenths(widthMM));
  mode->dmPaperLength = static_cast<short>(labelTenths(heightMM));
  mode->dmOrientation = DMORIENT_PORTRAIT;

  // Passing the record both in and out lets the driver merge the changes and write back what it
  // accepts, which CreateDCW then uses.
  if (sp.DocumentPropertiesW(nullptr, printer, wide->data(), mode, mode, DM_IN_BUFFER | DM_OUT_BUFFER) < 0)
    return base::Errorf("DocumentProperties(IN|OUT) failed for {}: {}", base::Quote(name), lastError());

  HDC dc = gdi.CreateDCW(L"WINSPOOL", wide->c_str(), nullptr, mode);
  if (!dc) return base::Errorf("CreateDC failed for {}: {}", base::Quote(name), lastError());
  return dc;
}

base::Status printPages(const SpoolerProcs& sp, const GdiProcs& gdi, const std::string& name,
                        const std::vector<imaging::Image>& images, double widthMM, double heightMM) {
  auto dc = printerDC(sp, gdi, name, widthMM, heightMM);
  if (!dc) return base::Fail(dc.error());
  Cleanups cleanups;
  cleanups.Add([&] { gdi.DeleteDC(*dc); });

  // HORZRES and VERTRES give the printable area in device pixels; every page's image is stretched
  // to all of it.
  const int width = gdi.GetDeviceCaps(*dc, HORZRES);
  const int height = gdi.GetDeviceCaps(*dc, VERTRES);
  if (width <= 0 || height <= 0)
    return base::Errorf("printer {} reported a zero-size printable area", base::Quote(name));
  logx::Logf("GDI: printable area {}x{} px", width, height);

  gdi.SetStretchBltMode(*dc, HALFTONE);

  DOCINFOW doc{};
  doc.cbSize = sizeof(doc);
  doc.lpszDocName = L"Tovrin Label";
  // StartDocW returns the spooler's job number, positive on success; it is logged at the end.
  const int job = gdi.StartDocW(*dc, &doc);
  if (job <= 0) return base::Errorf("StartDoc failed on {}: {}", base::Quote(name), lastError());

  // A failed document is ended, not aborted, so the pages before the
  // failure still reach the printer.
  for (size_t k = 0; k < images.size(); ++k) {
    if (gdi.StartPage(*dc) <= 0) {
      std::string cause = lastError();
      gdi.EndDoc(*dc);
      return base::Errorf("StartPage failed on page {}: {}", k, cause);
    }
    imaging::DIB dib = imaging::buildDIB(images[k]);
    BITMAPINFO info{};
    static_assert(sizeof(info.bmiHeader) == sizeof(dib.header));
    // The static_assert stops the build if the DIB header and BITMAPINFOHEADER ever differ in
    // size.
    std::memcpy(&info.bmiHeader, &dib.header, sizeof(dib.header));
    // Source is the whole image and destination the whole area, so proportions follow the label: a
    // 400x300 image on an 800x480 area is scaled 2 times across and 1.6 times down.
    if (gdi.StretchDIBits(*dc, 0, 0, width, height, 0, 0, images[k].width, images[k].height, dib.pixels.data(), &info,
                          DIB_RGB_COLORS, SRCCOPY) <= 0) {
      std::string cause = lastError();
      gdi.EndPage(*dc);
      gdi.EndDoc(*dc);
      return base::Errorf("StretchDIBits failed on page {}: {}", k, cause);
    }
    if (gdi.EndPage(*dc) <= 0) {
      std::string cause = lastError();
      gdi.EndDoc(*dc);
      return base::Errorf("EndPage failed on page {}: {}", k, cause);
    }
  }
  if (gdi.EndDoc(*dc) <= 0) return base::Errorf("EndDoc failed on {}: {}", base::Quote(name), lastError());
  logx::Logf("GDI print OK \u2014 {} page(s) spooled to {} as job {}", images.size(), base::Quote(name), job);
  return {};
}

}  // namespace win

// No images, a size that checkLabelSize refuses, or a file that does not decode ends the call
// before any printer is opened.
base::Status PrintImages(const std::string& printerName, const std::vector<std::string>& imageFiles, double widthMM,
                         double heightMM) {
  if (imageFiles.empty()) return base::Fail("no images to print");
  logx::Logf("GDI print \u2192 printer={} pages={} size={:.1f}x{:.1f}mm", base::Quote(printerName), imageFiles.size(),
             widthMM, heightMM);
  if (auto ok = checkLabelSize(widthMM, heightMM); !ok) return ok;
  auto images = decodeLabelImages(imageFiles, "GDI");
  if (!images) return base::Fail(images.error());
  return win::printPages(win::systemSpooler(), win::systemGdi(), printerName, *images, widthMM, heightMM);
}

}  // namespace spooler
