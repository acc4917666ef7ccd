// The installed printers on Linux: the queues of the CUPS server (the one
// that CUPS_SERVER or the client configuration names), RAW jobs and label
// jobs.
//
// The queue list comes from a plain CUPS-Get-Printers request rather than
// from the destination enumeration of libcups, which browses the network by
// DNS-SD for a second on every call when the server is local.
#include <cups/cups.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/base/lazy_library.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/spooler/labelps.h"
#include "internal/spooler/labels.h"
#include "internal/spooler/spooler.h"

namespace spooler {

namespace {

// The client library is opened on the first printer operation, not at
// start: an agent that never prints to an installed printer never maps it
// (nor the TLS, Kerberos, D-Bus and DNS-SD libraries that come with it).
// Only the link is deferred; the types and constants are the headers'.
#define TOVRIN_CUPS_FUNCTIONS(X) \
  X(cupsServer) X(httpConnect2) X(ippPort) X(cupsEncryption) \
  X(httpReconnect2) X(httpError) X(httpSetTimeout) X(httpClose) \
  X(ippDelete) X(cupsLastErrorString) X(ippErrorString) X(cupsLastError) \
  X(cupsGetDefault2) X(ippNewRequest) X(ippAddStrings) X(ippAddString) \
  X(cupsDoRequest) X(ippFirstAttribute) X(ippNextAttribute) X(ippGetName) \
  X(ippGetGroupTag) X(ippGetString) X(ippGetInteger) X(ippGetCount) \
  X(cupsCancelJob2) X(httpAssembleURIf) X(cupsCreateJob) X(cupsStartDocument) \
  X(cupsWriteRequestData) X(cupsFinishDocument) X(cupsAddOption) X(cupsFreeOptions)

struct CupsApi {
#define TOVRIN_CUPS_MEMBER(f) decltype(&::f) f = nullptr;
  TOVRIN_CUPS_FUNCTIONS(TOVRIN_CUPS_MEMBER)
#undef TOVRIN_CUPS_MEMBER
};

// loadCups opens libcups and binds the table the first time it is called,
// from whichever thread; every later call returns the same outcome.
const base::Result<CupsApi>& loadCups() {
  static const base::Result<CupsApi> api = []() -> base::Result<CupsApi> {
    base::LazyLibrary lib("libcups.so.2");
    CupsApi table;
    base::Status bound;
#define TOVRIN_CUPS_BIND(f) \
  if (bound) bound = lib.Bind(#f, table.f);
    TOVRIN_CUPS_FUNCTIONS(TOVRIN_CUPS_BIND)
#undef TOVRIN_CUPS_BIND
    if (!bound) return base::Fail(bound.error());
    return table;
  }();
  return api;
}

// cups is the bound table, for code that runs once a Connection has opened
// (Open loads the library first and fails when it can't).
const CupsApi& cups() { return *loadCups(); }

constexpr int kConnectMillis = 30000;
constexpr double kIOSeconds = 60.0;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  base::Status Open() {
    Close();
    if (const auto& api = loadCups(); !api) return base::Fail(api.error());
    const char* server = cups().cupsServer();
    // Created unconnected first, so that a failed connect leaves its
    // reason in the connection record.
    http_ = cups().httpConnect2(server, cups().ippPort(), nullptr, AF_UNSPEC, cups().cupsEncryption(), 1, 0, nullptr);
    if (!http_) return base::Errorf("cannot reach the print server {}: unknown host", server);
    if (cups().httpReconnect2(http_, kConnectMillis, nullptr) != 0) {
      int code = cups().httpError(http_);
      Close();
      // A local socket that isn't there says more than the connect error.
      struct stat info;
      if (server[0] == '/' && stat(server, &info) != 0) code = errno;
      return base::Errorf("cannot reach the print server {}: {}", server, code ? std::strerror(code) : "unknown error");
    }
    cups().httpSetTimeout(http_, kIOSeconds, nullptr, nullptr);
    return {};
  }
  void Close() {
    if (http_) cups().httpClose(http_);
    http_ = nullptr;
  }
  http_t* get() const { return http_; }

 private:
  http_t* http_ = nullptr;
};

class Response {
 public:
  explicit Response(ipp_t* ipp) : ipp_(ipp) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response() {
    if (ipp_) cups().ippDelete(ipp_);
  }
  ipp_t* get() const { return ipp_; }

 private:
  ipp_t* ipp_;
};

bool failed(ipp_status_t status) { return status >= IPP_STATUS_REDIRECTION_OTHER_SITE; }

std::string lastCupsError() {
  const char* text = cups().cupsLastErrorString();
  return text && *text ? text : cups().ippErrorString(cups().cupsLastError());
}

std::string defaultName(http_t* http) {
  const char* name = cups().cupsGetDefault2(http);
  return name ? name : "";
}

base::Result<std::vector<printer::Printer>> listPrinters(http_t* http) {
  static const char* const kAttributes[] = {"printer-name", "printer-state", "printer-state-reasons",
                                            "printer-make-and-model", "device-uri"};
  ipp_t* request = cups().ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  cups().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
  Response response(cups().cupsDoRequest(http, request, "/"));
  // A server without queues answers "not found".
  if (cups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<printer::Printer>{};
  if (!response.get() || failed(cups().cupsLastError())) return base::Fail(lastCupsError());

  std::vector<printer::Printer> printers;
  printer::Printer current;
  int state = 3;
  std::vector<std::string> reasons;
  auto flush = [&] {
    if (!current.Name.empty()) {
      current.Kind = printer::Kind::Installed;
      current.Status = printerStatusText(cupsStatusWord(state, reasons));
      printers.push_back(std::move(current));
    }
    current = printer::Printer{};
    state = 3;
    reasons.clear();
  };
  for (ipp_attribute_t* a = cups().ippFirstAttribute(response.get()); a; a = cups().ippNextAttribute(response.get())) {
    const char* name = cups().ippGetName(a);
    if (cups().ippGetGroupTag(a) != IPP_TAG_PRINTER || !name) {
      flush();
      continue;
    }
    std::string_view key = name;
    const char* text = cups().ippGetString(a, 0, nullptr);
    if (key == "printer-name" && text)
      current.Name = text;
    else if (key == "device-uri" && text)
      current.Port = withoutUserInfo(text);
    else if (key == "printer-make-and-model" && text)
      current.Driver = text;
    else if (key == "printer-state")
      state = cups().ippGetInteger(a, 0);
    else if (key == "printer-state-reasons")
      for (int i = 0; i < cups().ippGetCount(a); ++i) {
        if (const char* r = cups().ippGetString(a, i, nullptr)) reasons.emplace_back(r);
      }
  }
  flush();
  return printers;
}

base::Status checkName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return base::Errorf("bad printer name {}: invalid argument", base::Quote(name));
  return {};
}

// cancelJob removes a job whose document never arrived whole, over a fresh
// connection (the old one may be in the middle of a request).
void cancelJob(const std::string& name, int job) {
  Connection conn;
  if (conn.Open()) cups().cupsCancelJob2(conn.get(), name.c_str(), job, 0);
}

// openPrinter connects and makes sure the queue exists, so that an unknown
// name fails as a printer that can't be opened rather than as a refused job.
base::Status openPrinter(Connection& conn, const std::string& name) {
  if (auto ok = checkName(name); !ok) return ok;
  if (auto ok = conn.Open(); !ok) return base::Errorf("cannot open printer {}: {}", base::Quote(name), ok.error().message());
  char uri[HTTP_MAX_URI];
  cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups().ippPort(),
                          "/printers/%s", name.c_str());
  ipp_t* request = cups().ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  cups().ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  Response response(cups().cupsDoRequest(conn.get(), request, "/"));
  if (!response.get() || failed(cups().cupsLastError()))
    return base::Errorf("cannot open printer {}: {}", base::Quote(name), lastCupsError());
  return {};
}

}  // namespace

base::Result<std::vector<printer::Printer>> ListPrinters() {
  Connection conn;
  if (auto ok = conn.Open(); !ok) return base::Errorf("EnumPrinters failed: {}", ok.error().message());
  auto printers = listPrinters(conn.get());
  if (!printers) return base::Errorf("EnumPrinters failed: {}", printers.error().message());
  const std::string fallback = defaultName(conn.get());
  for (auto& p : *printers) p.Default = p.Name == fallback;
  return printers;
}

std::string GetDefaultPrinter() {
  Connection conn;
  if (!conn.Open()) return "";
  return defaultName(conn.get());
}

base::Status RawPrint(const std::string& printerName, std::string_view data) {
  if (data.empty()) return base::Fail("no data to print");
  logx::Logf("RAW print \u2192 printer={} bytes={}", base::Quote(printerName), data.size());
  Connection conn;
  if (auto ok = openPrinter(conn, printerName); !ok) return ok;
  const int job = cups().cupsCreateJob(conn.get(), printerName.c_str(), "Tovrin Print Job", 0, nullptr);
  if (job <= 0)
    return base::Errorf("StartDocPrinter failed for {}: {} \u2014 driver may not support RAW mode",
                        base::Quote(printerName), lastCupsError());

  auto fail = [&]() -> base::Status {
    std::string cause = lastCupsError();
    conn.Close();
    cancelJob(printerName, job);
    return base::Errorf("WritePrinter failed: {}", cause);
  };
  // The raw format passes the bytes to the device without any filter.
  if (cups().cupsStartDocument(conn.get(), printerName.c_str(), job, "Tovrin Print Job", CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE)
    return fail();
  if (cups().cupsWriteRequestData(conn.get(), data.data(), data.size()) != HTTP_STATUS_CONTINUE) return fail();
  if (failed(cups().cupsFinishDocument(conn.get(), printerName.c_str()))) return fail();
  logx::Logf("RAW print OK \u2014 wrote {} bytes to {}", data.size(), base::Quote(printerName));
  return {};
}

base::Status PrintImages(const std::string& printerName, const std::vector<std::string>& imageFiles, double widthMM,
                         double heightMM) {
  if (imageFiles.empty()) return base::Fail("no images to print");
  logx::Logf("label print \u2192 printer={} pages={} size={:.1f}x{:.1f}mm", base::Quote(printerName), imageFiles.size(),
             widthMM, heightMM);
  if (auto ok = checkLabelSize(widthMM, heightMM); !ok) return ok;
  auto images = decodeLabelImages(imageFiles, "label");
  if (!images) return base::Fail(images.error());

  const int widthTenths = labelTenths(widthMM), heightTenths = labelTenths(heightMM);
  auto mm = [](int tenths) {
    return tenths % 10 ? fmt::format("{}.{}", tenths / 10, tenths % 10) : fmt::format("{}", tenths / 10);
  };
  const std::string media = fmt::format("Custom.{}x{}mm", mm(widthTenths), mm(heightTenths));

  Connection conn;
  if (auto ok = openPrinter(conn, printerName); !ok) return ok;
  cups_option_t* options = nullptr;
  int numOptions = cups().cupsAddOption("media", media.c_str(), 0, &options);
  const int job = cups().cupsCreateJob(conn.get(), printerName.c_str(), "Tovrin Label", numOptions, options);
  cups().cupsFreeOptions(numOptions, options);
  if (job <= 0) return base::Errorf("StartDoc failed on {}: {}", base::Quote(printerName), lastCupsError());

  auto fail = [&](std::string message) -> base::Status {
    conn.Close();
    cancelJob(printerName, job);
    return base::Fail(std::move(message));
  };
  if (cups().cupsStartDocument(conn.get(), printerName.c_str(), job, "Tovrin Label", CUPS_FORMAT_POSTSCRIPT, 1) !=
      HTTP_STATUS_CONTINUE)
    return fail(fmt::format("StartDoc failed on {}: {}", base::Quote(printerName), lastCupsError()));

  http_t* http = conn.get();
  LabelPostScript document(widthTenths, heightTenths, static_cast<int>(images->size()));
  auto sink = [http](std::string_view piece) {
    return cups().cupsWriteRequestData(http, piece.data(), piece.size()) == HTTP_STATUS_CONTINUE;
  };
  if (!document.WriteHeader(sink))
    return fail(fmt::format("StartDoc failed on {}: {}", base::Quote(printerName), lastCupsError()));
  for (size_t k = 0; k < images->size(); ++k) {
    if (!document.WritePage(static_cast<int>(k), (*images)[k], sink))
      return fail(fmt::format("EndPage failed on page {}: {}", k, lastCupsError()));
  }
  if (!document.WriteTrailer(sink) || failed(cups().cupsFinishDocument(http, printerName.c_str())))
    return fail(fmt::format("EndDoc failed on {}: {}", base::Quote(printerName), lastCupsError()));
  logx::Logf("label print OK \u2014 {} page(s) spooled to {} as job {}", images->size(), base::Quote(printerName),
             job);
  return {};
}

}  // namespace spooler
