// The spooler and GDI algorithms against fake procedure tables: every call
// is recorded, and each procedure's result can be set per test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/base/win32.h"
#include "internal/spooler/spooler_windows.h"

namespace {

using spooler::win::GdiProcs;
using spooler::win::SpoolerProcs;

// One printer as the fake EnumPrintersW reports it. layout turns an empty name or driver into a
// null pointer, but an empty port into an empty string.
struct Record {
  std::wstring name;  // empty: a null name pointer
  std::wstring port;
  std::wstring driver;  // empty: a null driver pointer
  DWORD status = 0;
};

// The state behind the fake procedures; one per test.
struct Fake {
  // Each fake procedure appends one entry with the arguments that matter, so tests compare the
  // exact order of calls, cleanup after a failure included.
  std::vector<std::string> calls;

  // EnumPrintersW: the printers; addAfterSizing appends one after the
  // sizing call, as if a printer were installed meanwhile.
  std::vector<Record> printers;
  // The sizing call computes its answer before appending, so the size it reports is one printer
  // short and the second call fails with ERROR_INSUFFICIENT_BUFFER.
  bool addAfterSizing = false;
  // Last-error code of the sizing call; sizingReportsNothing also makes it report a needed size of
  // zero.
  DWORD sizingError = ERROR_INSUFFICIENT_BUFFER;
  bool sizingReportsNothing = false;
  std::wstring defaultName;  // empty: no default printer

  BOOL openResult = TRUE;
  // What DocumentPropertiesW returns in size-query mode; zero or negative must be reported as a
  // bad size.
  LONG sizeResult = sizeof(DEVMODEW) + 64;  // a driver with private data
  // Results of the OUT and IN|OUT DocumentPropertiesW calls; a negative value fails with a
  // last-error code set.
  LONG outResult = IDOK;
  LONG inOutResult = IDOK;
  DEVMODEW driverMode{};  // what the driver fills in
  // Byte copies of the DEVMODEW handed to the driver and to CreateDCW, compared to show that the
  // same settings reach the device context.
  std::vector<uint8_t> modeSeenByDriver;
  std::vector<uint8_t> modeSeenByCreateDC;
  bool createDCFails = false;

  // Returned by StartDocPrinterW; 0 fails with ERROR_INVALID_DATATYPE.
  DWORD startDocPrinterResult = 21;
  BOOL startPagePrinterResult = TRUE;
  BOOL writeResult = TRUE;
  DWORD writtenCount = DWORD(-1);  // -1: all bytes
  std::string written;
  std::wstring docName, dataType;

  // Printable area answered for HORZRES and VERTRES; every page is stretched over exactly this.
  int horzRes = 400, vertRes = 200;
  int startDocResult = 33;
  // Zero-based page indices at which StartPage, StretchDIBits or EndPage fail; -1 matches no page.
  int failStartPageAt = -1, failStretchAt = -1, failEndPageAt = -1;
  int endDocResult = 1;
  int page = -1;
  std::wstring gdiDocName;
  std::vector<std::string> stretches;
};

// None of the fake lambdas capture anything, so they reach the current test's Fake only through
// this pointer, which SpoolerTest sets in SetUp and clears in TearDown.
Fake* fake = nullptr;
// The close and delete fakes log a ? for any other handle, so a wrong handle shows up in the call
// list.
const HANDLE kPrinter = reinterpret_cast<HANDLE>(0x51);
const HDC kDC = reinterpret_cast<HDC>(0x61);

// The code under test builds its messages from GetLastError, so each failing fake sets the code
// the expected message contains.
void failWith(DWORD code) { SetLastError(code); }

// Lays the records out as EnumPrintersW does: the structures first, the
// texts after them.
DWORD layout(const std::vector<Record>& records, LPBYTE buffer) {
  // The size counts all structures first, then each record's three strings with a terminator each,
  // even strings later given as null. One record with Zebra, USB001 and no driver adds (5 + 6 + 0
  // + 3) * 2 = 28 bytes after its structure.
  size_t size = records.size() * sizeof(PRINTER_INFO_2W);
  size_t textAt = size;
  for (const auto& r : records) size += (r.name.size() + r.port.size() + r.driver.size() + 3) * sizeof(wchar_t);
  if (!buffer) return static_cast<DWORD>(size);
  // Copies a string with its terminator at the text cursor and returns where it landed; textAt
  // advances, so strings never overlap each other or the structures.
  auto put = [&](const std::wstring& s, bool nullWhenEmpty) -> LPWSTR {
    if (s.empty() && nullWhenEmpty) return nullptr;
    auto* at = reinterpret_cast<LPWSTR>(buffer + textAt);
    std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    textAt += (s.size() + 1) * sizeof(wchar_t);
    return at;
  };
  auto* infos = reinterpret_cast<PRINTER_INFO_2W*>(buffer);
  for (size_t i = 0; i < records.size(); ++i) {
    PRINTER_INFO_2W info{};
    info.pPrinterName = put(records[i].name, true);
    info.pPortName = put(records[i].port, false);
    info.pDriverName = put(records[i].driver, true);
    info.Status = records[i].status;
    infos[i] = info;
  }
  return static_cast<DWORD>(size);
}

// Aggregate initialisation follows declaration order, so each lambda's position must match
// SpoolerProcs' member order; the same holds for GdiProcs below.
const SpoolerProcs kSpooler{
    [](DWORD flags, LPWSTR server, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned) -> BOOL {
      // Flags 6 is PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, and level 2 is PRINTER_INFO_2W,
      // the only layout written here.
      fake->calls.push_back(fmt::format("EnumPrintersW({},{},{})", flags, server ? "server" : "null", level));
      DWORD want = layout(fake->printers, nullptr);
      // The sizing call always fails, as the real one does without a buffer, and reports the
      // needed size unless told to report none.
      if (!buffer) {
        if (fake->addAfterSizing) fake->printers.push_back({L"Added", L"LPT9:", L"", 0});
        *needed = fake->sizingReportsNothing ? 0 : want;
        *returned = 0;
        failWith(fake->sizingError);
        return FALSE;
      }
      // A buffer smaller than the current listing fails again rather than being partly filled; a
      // printer added after sizing takes this path.
      if (size < want) {
        *needed = want;
        failWith(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      layout(fake->printers, buffer);
      *returned = static_cast<DWORD>(fake->printers.size());
      return TRUE;
    },
    [](LPWSTR buffer, LPDWORD length) -> BOOL {
      fake->calls.push_back(buffer ? "GetDefaultPrinterW(buffer)" : "GetDefaultPrinterW(null)");
      // With no default the call fails with ERROR_FILE_NOT_FOUND and a zero length, which
      // defaultPrinter turns into an empty string.
      if (fake->defaultName.empty()) {
        *length = 0;
        failWith(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      // The length counts wide characters including the terminator, so ZEBRA needs 6; a null or
      // short buffer gets that length back.
      DWORD want = static_cast<DWORD>(fake->defaultName.size() + 1);
      if (!buffer || *length < want) {
        *length = want;
        failWith(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(buffer, fake->defaultName.c_str(), want * sizeof(wchar_t));
      return TRUE;
    },
    [](LPWSTR name, LPHANDLE handle, LPPRINTER_DEFAULTSW defaults) -> BOOL {
      fake->calls.push_back("OpenPrinterW(" + base::Narrow(name) + (defaults ? ",defaults)" : ")"));
      if (!fake->openResult) {
        failWith(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
      }
      *handle = kPrinter;
      return TRUE;
    },
    [](HANDLE h) -> BOOL {
      fake->calls.push_back(h == kPrinter ? "ClosePrinter" : "ClosePrinter(?)");
      return TRUE;
    },
    [](HWND window, HANDLE h, LPWSTR, PDEVMODEW out, PDEVMODEW in, DWORD mode) -> LONG {
      // Suffixes flag a parent window, a foreign handle and distinct in and out buffers, so a bare
      // DocumentPropertiesW(10) shows an IN|OUT call with no window, using one buffer for both.
      fake->calls.push_back(fmt::format("DocumentPropertiesW({}{}{}{})", mode, window ? ",window" : "",
                                        h == kPrinter ? "" : ",?", out && in && out != in ? ",two buffers" : ""));
      // Mode 0 is the size query and 2 is DM_OUT_BUFFER; anything else, 10 in the tests, is taken
      // as DM_IN_BUFFER | DM_OUT_BUFFER.
      if (mode == 0) return fake->sizeResult;
      if (mode == DM_OUT_BUFFER) {
        if (fake->outResult < 0) {
          failWith(ERROR_NOT_ENOUGH_MEMORY);
          return fake->outResult;
        }
        // Exactly sizeof(DEVMODEW) is copied whatever size was reported, so the caller's buffer
        // must hold at least that much.
        std::memcpy(out, &fake->driverMode, sizeof(DEVMODEW));
        return fake->outResult;
      }
      auto* bytes = reinterpret_cast<const uint8_t*>(in);
      // The input is captured as the code edited it, before any driver change, so tests check the
      // fields the code set.
      fake->modeSeenByDriver.assign(bytes, bytes + sizeof(DEVMODEW));
      if (fake->inOutResult < 0) failWith(ERROR_INVALID_PARAMETER);
      return fake->inOutResult;
    },
    [](HANDLE, DWORD level, LPBYTE info) -> DWORD {
      fake->calls.push_back(fmt::format("StartDocPrinterW({})", level));
      auto* doc = reinterpret_cast<DOC_INFO_1W*>(info);
      // Null names log as (null), so a missing document name or datatype shows in the comparison.
      fake->docName = doc->pDocName ? doc->pDocName : L"(null)";
      fake->dataType = doc->pDatatype ? doc->pDatatype : L"(null)";
      // A redirected output file adds an extra entry and breaks any expected call list.
      if (doc->pOutputFile) fake->calls.push_back("output file!");
      if (!fake->startDocPrinterResult) failWith(ERROR_INVALID_DATATYPE);
      return fake->startDocPrinterResult;
    },
    [](HANDLE) -> BOOL {
      fake->calls.push_back("EndDocPrinter");
      return TRUE;
    },
    [](HANDLE) -> BOOL {
      fake->calls.push_back("StartPagePrinter");
      if (!fake->startPagePrinterResult) failWith(ERROR_NOT_READY);
      return fake->startPagePrinterResult;
    },
    [](HANDLE) -> BOOL {
      fake->calls.push_back("EndPagePrinter");
      return TRUE;
    },
    [](HANDLE, LPVOID data, DWORD count, LPDWORD written) -> BOOL {
      fake->calls.push_back(fmt::format("WritePrinter({})", count));
      fake->written.assign(static_cast<const char*>(data), count);
      if (!fake->writeResult) {
        failWith(ERROR_WRITE_FAULT);
        return FALSE;
      }
      *written = fake->writtenCount == DWORD(-1) ? count : fake->writtenCount;
      return TRUE;
    },
};

const GdiProcs kGdi{
    [](LPCWSTR driver, LPCWSTR device, LPCWSTR output, const DEVMODEW* mode) -> HDC {
      // The log records the driver and device names, and only whether output and mode were given.
      fake->calls.push_back("CreateDCW(" + base::Narrow(driver) + "," + base::Narrow(device) +
                            (output ? ",output" : "") + (mode ? ",mode)" : ")"));
      if (mode) {
        auto* bytes = reinterpret_cast<const uint8_t*>(mode);
        fake->modeSeenByCreateDC.assign(bytes, bytes + sizeof(DEVMODEW));
      }
      if (fake->createDCFails) {
        failWith(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      return kDC;
    },
    [](HDC dc) -> BOOL {
      fake->calls.push_back(dc == kDC ? "DeleteDC" : "DeleteDC(?)");
      return TRUE;
    },
    [](HDC, const DOCINFOW* doc) -> int {
      fake->calls.push_back("StartDocW");
      fake->gdiDocName = doc->lpszDocName ? doc->lpszDocName : L"(null)";
      // DOCINFOW must carry its own size and leave output, datatype and fwType zero; otherwise an
      // extra entry appears.
      if (doc->cbSize != sizeof(DOCINFOW) || doc->lpszOutput || doc->lpszDatatype || doc->fwType)
        fake->calls.push_back("bad DOCINFOW");
      if (fake->startDocResult <= 0) failWith(ERROR_PRINT_CANCELLED);
      return fake->startDocResult;
    },
    [](HDC) -> int {
      fake->calls.push_back("EndDoc");
      if (fake->endDocResult <= 0) failWith(ERROR_DISK_FULL);
      return fake->endDocResult;
    },
    [](HDC) -> int {
      // page starts at -1, so the first page is 0; StretchDIBits and EndPage read the same
      // counter, which is how the fail-at fields pick a page.
      ++fake->page;
      fake->calls.push_back(fmt::format("StartPage#{}", fake->page));
      if (fake->page == fake->failStartPageAt) {
        failWith(ERROR_OUTOFMEMORY);
        return 0;
      }
      return 1;
    },
    [](HDC) -> int {
      fake->calls.push_back("EndPage");
      if (fake->page == fake->failEndPageAt) {
        failWith(ERROR_DISK_FULL);
        return 0;
      }
      return 1;
    },
    [](HDC, int xDest, int yDest, int wDest, int hDest, int xSrc, int ySrc, int wSrc, int hSrc, const VOID* bits,
       const BITMAPINFO* info, UINT usage, DWORD rop) -> int {
      fake->calls.push_back("StretchDIBits");
      const auto& h = info->bmiHeader;
      // rop prints in hex, so SRCCOPY appears as cc0020; bits shows whether a pixel pointer was
      // passed.
      fake->stretches.push_back(fmt::format("dest {},{} {}x{} src {},{} {}x{} bmp {}x{}x{} size {} usage {} rop {:x} {}",
                                            xDest, yDest, wDest, hDest, xSrc, ySrc, wSrc, hSrc, h.biWidth, h.biHeight,
                                            h.biBitCount, h.biSizeImage, usage, rop, bits ? "bits" : "null"));
      if (fake->page == fake->failStretchAt) {
        failWith(ERROR_INVALID_PARAMETER);
        return 0;
      }
      return hSrc;
    },
    [](HDC, int index) -> int {
      fake->calls.push_back(fmt::format("GetDeviceCaps({})", index));
      // Only HORZRES (8) and VERTRES (10) are answered; any other index gives 0.
      return index == HORZRES ? fake->horzRes : index == VERTRES ? fake->vertRes : 0;
    },
    [](HDC, int mode) -> int {
      fake->calls.push_back(fmt::format("SetStretchBltMode({})", mode));
      return 1;
    },
};

// Cases reset state with state = Fake{}, which assigns into the same object, so fake stays valid.
class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &state; }
  void TearDown() override { fake = nullptr; }
  Fake state;
};

using Calls = std::vector<std::string>;

// ---- inventory ---------------------------------------------------------------

TEST_F(SpoolerTest, EnumeratesWithSizingCallThenExactBuffer) {
  // The record without a name is dropped, the wide é comes back as UTF-8, and the default flag
  // goes to the name GetDefaultPrinterW returns.
  state.printers = {{L"Zebra ZD420", L"USB001", L"ZDesigner", 0},
                    {L"", L"nul:", L"x", 0},  // no name: left out
                    {L"Kitchen \u00e9", L"CUPS:Kitchen", L"", PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PAUSED}};
  state.defaultName = L"Kitchen \u00e9";
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<printer::Printer> want = {
      {"Zebra ZD420", printer::Kind::Installed, "USB001", "ZDesigner", "ready", false, "", "", ""},
      {"Kitchen \xc3\xa9", printer::Kind::Installed, "CUPS:Kitchen", "", "offline", true, "", "", ""},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(state.calls, (Calls{"EnumPrintersW(6,null,2)", "EnumPrintersW(6,null,2)", "GetDefaultPrinterW(null)",
                                "GetDefaultPrinterW(buffer)"}));
}

// Each case pairs two bits and shows which text wins: error over offline, paper out over paused,
// offline over paused, paper jam over door open, door open over paused, paused over busy
// (printing), busy over pending deletion. Bits without a text give ready.
TEST_F(SpoolerTest, StatusBitsInOrder) {
  struct Case {
    DWORD status;
    const char* want;
  } cases[] = {
      {0, "ready"},
      {PRINTER_STATUS_OUT_OF_MEMORY | PRINTER_STATUS_POWER_SAVE, "ready"},  // bits without a text of ours
      {PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE, "error"},
      {PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_OUT, "paper out"},
      {PRINTER_STATUS_OFFLINE | PRINTER_STATUS_PAUSED, "offline"},
      {PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_DOOR_OPEN, "paper jam"},
      {PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_PAUSED, "door open"},
      {PRINTER_STATUS_PAUSED | PRINTER_STATUS_PRINTING, "paused"},
      {PRINTER_STATUS_PRINTING | PRINTER_STATUS_PENDING_DELETION, "busy"},
      {PRINTER_STATUS_PENDING_DELETION, "pending deletion"},
  };
  for (const auto& c : cases) state.printers.push_back({L"P", L"LPT1:", L"", c.status});
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), std::size(cases));
  // Results keep the listing's order, so they line up with the cases by index.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ((*got)[i].Status, cases[i].want) << std::hex << cases[i].status;
}

// The default flag needs an exact-case match, while defaultPrinter returns the name as the spooler
// gives it.
TEST_F(SpoolerTest, DefaultMarkIsCaseSensitive) {
  state.printers = {{L"Zebra", L"USB001", L"", 0}};
  state.defaultName = L"ZEBRA";
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE((*got)[0].Default);
  EXPECT_EQ(spooler::win::defaultPrinter(kSpooler), "ZEBRA");
  state.defaultName.clear();
  EXPECT_EQ(spooler::win::defaultPrinter(kSpooler), "");
}

// With no printers the sizing call reports zero bytes and ERROR_INSUFFICIENT_BUFFER; that is read
// as an empty list, with no second call and no default lookup.
TEST_F(SpoolerTest, NoPrinters) {
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(state.calls, Calls{"EnumPrintersW(6,null,2)"});
}

// The second call's ERROR_INSUFFICIENT_BUFFER is returned as it is: two calls in total, with no
// retry at the larger size.
TEST_F(SpoolerTest, PrinterAddedBetweenTheTwoCallsFailsWithoutRetry) {
  state.printers = {{L"Zebra", L"USB001", L"", 0}};
  state.addAfterSizing = true;
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "EnumPrinters failed: " + base::SystemMessage(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(state.calls.size(), 2u);
}

// A zero size with any other error code fails the sizing call itself.
TEST_F(SpoolerTest, SizingCallFailure) {
  state.sizingError = RPC_S_SERVER_UNAVAILABLE;
  state.sizingReportsNothing = true;
  auto got = spooler::win::enumPrinters(kSpooler);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "EnumPrinters sizing call failed: " + base::SystemMessage(RPC_S_SERVER_UNAVAILABLE));

  // Another code with a size reported still goes on to the second call.
  state.calls.clear();
  state.sizingReportsNothing = false;
  state.printers = {{L"Zebra", L"USB001", L"", 0}};
  got = spooler::win::enumPrinters(kSpooler);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
}

// A valid surrogate pair becomes one four-byte UTF-8 sequence, and each lone surrogate becomes
// U+FFFD (EF BF BD).
TEST(Utf16PtrToString, NullAndSurrogates) {
  EXPECT_EQ(spooler::win::utf16PtrToString(nullptr), "");
  const wchar_t pair[] = {L'a', 0xD83D, 0xDE00, 0};
  EXPECT_EQ(spooler::win::utf16PtrToString(pair), "a\xf0\x9f\x98\x80");
  const wchar_t lone[] = {0xDC00, L'b', 0xD800, 0};
  EXPECT_EQ(spooler::win::utf16PtrToString(lone), "\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// ---- RAW jobs ----------------------------------------------------------------

TEST_F(SpoolerTest, RawJobWritesOnceAndEndsInReverse) {
  // One document, one page and one write, then EndPage, EndDoc and ClosePrinter in the reverse of
  // the start order.
  auto ok = spooler::win::rawPrint(kSpooler, "Zebra", std::string("\x1b\x40\x0a", 3));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(state.calls, (Calls{"OpenPrinterW(Zebra)", "StartDocPrinterW(1)", "StartPagePrinter", "WritePrinter(3)",
                                "EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
  EXPECT_EQ(state.written, std::string("\x1b\x40\x0a", 3));
  EXPECT_EQ(state.docName, L"Tovrin Print Job");
  EXPECT_EQ(state.dataType, L"RAW");
}

// Cleanup undoes only what was started: a failed StartDocPrinter just closes; a failed
// StartPagePrinter ends the document but not the page; a failed or zero-byte write ends the page,
// the document and the printer.
TEST_F(SpoolerTest, RawJobFailuresCleanUpWhatWasStarted) {
  struct Case {
    const char* name;
    void (*arrange)(Fake&);
    std::string error;
    Calls calls;
  } cases[] = {
      {"open", [](Fake& f) { f.openResult = FALSE; },
       "cannot open printer \"Zebra\": " + base::SystemMessage(ERROR_INVALID_PRINTER_NAME), {"OpenPrinterW(Zebra)"}},
      {"start doc", [](Fake& f) { f.startDocPrinterResult = 0; },
       "StartDocPrinter failed for \"Zebra\": " + base::SystemMessage(ERROR_INVALID_DATATYPE) +
           " \u2014 driver may not support RAW mode",
       {"OpenPrinterW(Zebra)", "StartDocPrinterW(1)", "ClosePrinter"}},
      {"start page", [](Fake& f) { f.startPagePrinterResult = FALSE; },
       "StartPagePrinter failed: " + base::SystemMessage(ERROR_NOT_READY),
       {"OpenPrinterW(Zebra)", "StartDocPrinterW(1)", "StartPagePrinter", "EndDocPrinter", "ClosePrinter"}},
      {"write", [](Fake& f) { f.writeResult = FALSE; }, "WritePrinter failed: " + base::SystemMessage(ERROR_WRITE_FAULT),
       {"OpenPrinterW(Zebra)", "StartDocPrinterW(1)", "StartPagePrinter", "WritePrinter(2)", "EndPagePrinter",
        "EndDocPrinter", "ClosePrinter"}},
      {"nothing taken", [](Fake& f) { f.writtenCount = 0; }, "printer rejected the data (wrong command language?)",
       {"OpenPrinterW(Zebra)", "StartDocPrinterW(1)", "StartPagePrinter", "WritePrinter(2)", "EndPagePrinter",
        "EndDocPrinter", "ClosePrinter"}},
  };
  for (const auto& c : cases) {
    state = Fake{};
    c.arrange(state);
    auto got = spooler::win::rawPrint(kSpooler, "Zebra", "\x1b\x40");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(state.calls, c.calls) << c.name;
  }
}

// Empty data and a name with an embedded NUL are refused before any spooler call; the message
// shows the NUL escaped.
TEST_F(SpoolerTest, RawJobRefusesBeforeOpening) {
  auto got = spooler::win::rawPrint(kSpooler, "Zebra", "");
  EXPECT_EQ(got.error().message(), "no data to print");
  got = spooler::win::rawPrint(kSpooler, std::string("Ze\0bra", 6), "x");
  EXPECT_EQ(got.error().message(), "bad printer name \"Ze\\x00bra\": invalid argument");
  EXPECT_TRUE(state.calls.empty());
}

// One of two bytes taken counts as success.
TEST_F(SpoolerTest, ShortWriteIsNotAnError) {
  state.writtenCount = 1;
  EXPECT_TRUE(spooler::win::rawPrint(kSpooler, "Zebra", "\x1b\x40").has_value());
}

// ---- label pages through GDI -------------------------------------------------

TEST_F(SpoolerTest, DeviceModeCarriesTheLabelSize) {
  // The driver's own mode says A4 landscape with copies and color set; the code must replace paper
  // and orientation and keep the rest.
  state.driverMode.dmSize = sizeof(DEVMODEW);
  state.driverMode.dmFields = DM_COPIES | DM_COLOR;
  state.driverMode.dmCopies = 1;
  state.driverMode.dmPaperSize = DMPAPER_A4;
  state.driverMode.dmOrientation = DMORIENT_LANDSCAPE;
  auto dc = spooler::win::printerDC(kSpooler, kGdi, "Label", 50.05, 25);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();
  EXPECT_EQ(*dc, kDC);
  // The printer handle is closed right after CreateDCW, before the device context is returned.
  EXPECT_EQ(state.calls, (Calls{"OpenPrinterW(Label)", "DocumentPropertiesW(0)", "DocumentPropertiesW(2)",
                                "DocumentPropertiesW(10)", "CreateDCW(WINSPOOL,Label,mode)", "ClosePrinter"}));
  ASSERT_EQ(state.modeSeenByDriver.size(), sizeof(DEVMODEW));
  DEVMODEW mode;
  std::memcpy(&mode, state.modeSeenByDriver.data(), sizeof mode);
  // 0xF adds DM_ORIENTATION, DM_PAPERSIZE, DM_PAPERLENGTH and DM_PAPERWIDTH; 256 is DMPAPER_USER.
  EXPECT_EQ(mode.dmFields, DWORD(DM_COPIES | DM_COLOR | 0xF));
  EXPECT_EQ(mode.dmPaperSize, 256);
  // Sizes are in tenths of a millimetre: 50.05 mm gives 500 and 25 mm gives 250.
  EXPECT_EQ(mode.dmPaperWidth, 500);
  EXPECT_EQ(mode.dmPaperLength, 250);
  EXPECT_EQ(mode.dmOrientation, DMORIENT_PORTRAIT);
  EXPECT_EQ(mode.dmCopies, 1);  // the driver's other settings stay
  EXPECT_EQ(state.modeSeenByCreateDC, state.modeSeenByDriver);
}

// The call counts show where each case stops: 1 for a failed open, 3 for a bad size (open, size
// query, close), 4 after OUT, 5 after IN|OUT and 6 after CreateDCW.
TEST_F(SpoolerTest, DeviceContextFailuresCloseThePrinter) {
  struct Case {
    const char* name;
    void (*arrange)(Fake&);
    std::string error;
    size_t calls;  // the last one is always ClosePrinter after an open
  } cases[] = {
      {"open", [](Fake& f) { f.openResult = FALSE; },
       "cannot open printer \"Label\": " + base::SystemMessage(ERROR_INVALID_PRINTER_NAME), 1},
      {"size 0", [](Fake& f) { f.sizeResult = 0; }, "DocumentProperties returned bad size 0 for \"Label\"", 3},
      {"size -1", [](Fake& f) { f.sizeResult = -1; }, "DocumentProperties returned bad size -1 for \"Label\"", 3},
      {"out", [](Fake& f) { f.outResult = -1; },
       "DocumentProperties(OUT) failed for \"Label\": " + base::SystemMessage(ERROR_NOT_ENOUGH_MEMORY), 4},
      {"in|out", [](Fake& f) { f.inOutResult = -1; },
       "DocumentProperties(IN|OUT) failed for \"Label\": " + base::SystemMessage(ERROR_INVALID_PARAMETER), 5},
      {"create", [](Fake& f) { f.createDCFails = true; },
       "CreateDC failed for \"Label\": " + base::SystemMessage(ERROR_INVALID_HANDLE), 6},
  };
  for (const auto& c : cases) {
    state = Fake{};
    c.arrange(state);
    auto got = spooler::win::printerDC(kSpooler, kGdi, "Label", 50, 25);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    ASSERT_EQ(state.calls.size(), c.calls) << c.name;
    if (c.calls > 1) {
      EXPECT_EQ(state.calls.back(), "ClosePrinter") << c.name;
    }
  }
}

// A reported size of 8, below sizeof(DEVMODEW), is no error; since the fakes copy a whole DEVMODEW
// each way, the buffer must still be at least that big.
TEST_F(SpoolerTest, TinyDriverSizeStillHoldsTheFieldsWeSet) {
  state.sizeResult = 8;
  auto dc = spooler::win::printerDC(kSpooler, kGdi, "Label", 50, 25);
  ASSERT_TRUE(dc.has_value());
}

// Four bytes per pixel: a 2x1 image and a 1x1 one, printed as one page each.
std::vector<imaging::Image> twoImages() {
  return {imaging::Image{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}}, imaging::Image{1, 1, {1, 2, 3, 255}}};
}

// Each image fills the whole 400x200 area, whatever its size. Bitmaps are 24-bit with rows padded
// to four bytes: 2 pixels take 6 bytes, padded to 8; 1 pixel takes 3, padded to 4. usage 0 is
// DIB_RGB_COLORS and stretch mode 4 is HALFTONE.
TEST_F(SpoolerTest, OnePagePerImageStretchedOverThePrintableArea) {
  auto ok = spooler::win::printPages(kSpooler, kGdi, "Label", twoImages(), 50, 25);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  Calls want = {"OpenPrinterW(Label)", "DocumentPropertiesW(0)", "DocumentPropertiesW(2)", "DocumentPropertiesW(10)",
                "CreateDCW(WINSPOOL,Label,mode)", "ClosePrinter", "GetDeviceCaps(8)", "GetDeviceCaps(10)",
                "SetStretchBltMode(4)", "StartDocW", "StartPage#0", "StretchDIBits", "EndPage", "StartPage#1",
                "StretchDIBits", "EndPage", "EndDoc", "DeleteDC"};
  EXPECT_EQ(state.calls, want);
  EXPECT_EQ(state.gdiDocName, L"Tovrin Label");
  EXPECT_EQ(state.stretches, (std::vector<std::string>{
                                 "dest 0,0 400x200 src 0,0 2x1 bmp 2x1x24 size 8 usage 0 rop cc0020 bits",
                                 "dest 0,0 400x200 src 0,0 1x1 bmp 1x1x24 size 4 usage 0 rop cc0020 bits",
                             }));
}

// After a successful StartDoc every failure still calls EndDoc then DeleteDC; a failed StartPage
// skips its EndPage, while a failed stretch still ends its page. A zero area is caught before
// SetStretchBltMode, and a failed StartDoc skips EndDoc.
TEST_F(SpoolerTest, PageFailuresEndTheDocumentAndDeleteTheContext) {
  const Calls head = {"OpenPrinterW(Label)", "DocumentPropertiesW(0)", "DocumentPropertiesW(2)",
                      "DocumentPropertiesW(10)", "CreateDCW(WINSPOOL,Label,mode)", "ClosePrinter",
                      "GetDeviceCaps(8)", "GetDeviceCaps(10)", "SetStretchBltMode(4)", "StartDocW"};
  // Appends a case's tail to the calls every case shares up to StartDocW.
  auto with = [&](Calls tail) {
    Calls all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    void (*arrange)(Fake&);
    std::string error;
    Calls calls;
  } cases[] = {
      {"zero area", [](Fake& f) { f.vertRes = 0; }, "printer \"Label\" reported a zero-size printable area",
       {"OpenPrinterW(Label)", "DocumentPropertiesW(0)", "DocumentPropertiesW(2)", "DocumentPropertiesW(10)",
        "CreateDCW(WINSPOOL,Label,mode)", "ClosePrinter", "GetDeviceCaps(8)", "GetDeviceCaps(10)", "DeleteDC"}},
      {"start doc", [](Fake& f) { f.startDocResult = 0; },
       "StartDoc failed on \"Label\": " + base::SystemMessage(ERROR_PRINT_CANCELLED), with({"DeleteDC"})},
      {"start page 1", [](Fake& f) { f.failStartPageAt = 1; },
       "StartPage failed on page 1: " + base::SystemMessage(ERROR_OUTOFMEMORY),
       with({"StartPage#0", "StretchDIBits", "EndPage", "StartPage#1", "EndDoc", "DeleteDC"})},
      {"stretch 0", [](Fake& f) { f.failStretchAt = 0; },
       "StretchDIBits failed on page 0: " + base::SystemMessage(ERROR_INVALID_PARAMETER),
       with({"StartPage#0", "StretchDIBits", "EndPage", "EndDoc", "DeleteDC"})},
      {"end page 1", [](Fake& f) { f.failEndPageAt = 1; },
       "EndPage failed on page 1: " + base::SystemMessage(ERROR_DISK_FULL),
       with({"StartPage#0", "StretchDIBits", "EndPage", "StartPage#1", "StretchDIBits", "EndPage", "EndDoc",
             "DeleteDC"})},
      {"end doc", [](Fake& f) { f.endDocResult = 0; },
       "EndDoc failed on \"Label\": " + base::SystemMessage(ERROR_DISK_FULL),
       with({"StartPage#0", "StretchDIBits", "EndPage", "StartPage#1", "StretchDIBits", "EndPage", "EndDoc",
             "DeleteDC"})},
  };
  for (const auto& c : cases) {
    state = Fake{};
    c.arrange(state);
    auto got = spooler::win::printPages(kSpooler, kGdi, "Label", twoImages(), 50, 25);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(state.calls, c.calls) << c.name;
  }
}

// ---- the real binding --------------------------------------------------------

TEST(SystemProcedures, BindByNameAtFirstUse) {
  // The default printer lookup goes through the bound winspool.drv; any
  // answer will do, as long as the call arrives.
  DWORD length = 0;
  // Cleared first so that an earlier ERROR_PROC_NOT_FOUND cannot pass for a failed binding.
  SetLastError(0);
  spooler::win::systemSpooler().GetDefaultPrinterW(nullptr, &length);
  EXPECT_NE(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  // Reached through the bound GDI, GetDeviceCaps on a null device context answers 0.
  EXPECT_EQ(spooler::win::systemGdi().GetDeviceCaps(nullptr, HORZRES), 0);
}

}  // namespace
