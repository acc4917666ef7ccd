// Link-time stand-ins for the system side of printing, for the routes fuzz
// target. The fuzz build links this file instead of the spooler (CUPS), the
// TCP delivery and probes, the MAC lookup and discovery, so that no request
// can reach a print server, a printer, the network or a discovery: the fakes
// keep everything in the process. Socket calls that would send anything
// abort, so a path that still reaches the network shows up as a crash.
//
// Three functions are wrapped rather than replaced: the fuzz build compiles
// codec_linux.cpp with -DDecodeImage=fuzzRealDecodeImage and
// -DappendImageESCPOS=fuzzRealAppendImageESCPOS, and testpage.cpp with
// -DTestPagePNG=fuzzRealTestPagePNG, and the wrappers below skip images and
// test pages above the fuzzing size cap before calling them.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/image_size.h"
#include "internal/base/text.h"
#include "internal/imaging/codec.h"
#include "internal/netprinter/discovery.h"
#include "internal/spooler/labelps.h"
#include "internal/spooler/labels.h"
#include "internal/netprinter/mac.h"
#include "internal/netprinter/mac_internal.h"
#include "internal/netprinter/netprint.h"
#include "internal/escpos/raster_stream.h"
#include "internal/printer/resolve.h"
#include "internal/spooler/spooler.h"
#include "internal/testpage/testpage.h"

namespace {

[[noreturn]] void tripwire(const char* call) {
  fuzzing::Fail("system_fakes", std::string(call) + " called: nothing may leave the fuzz process");
}

}  // namespace

extern "C" int connect(int, const struct sockaddr*, socklen_t) { tripwire("connect"); }
extern "C" ssize_t sendto(int, const void*, size_t, int, const struct sockaddr*, socklen_t) { tripwire("sendto"); }
extern "C" ssize_t sendmsg(int, const struct msghdr*, int) { tripwire("sendmsg"); }

namespace printer {

base::Result<Image> fuzzRealDecodeImage(std::string_view file);
base::Result<std::string> fuzzRealTestPagePNG(double widthMM, double heightMM, const std::string& printerLabel);

base::Result<Image> DecodeImage(std::string_view file) {
  if (fuzzing::tooBigToFuzz(file)) return base::Fail("fuzzing: image above the size cap");
  return fuzzRealDecodeImage(file);
}

namespace codec {
base::Status fuzzRealAppendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out,
                                       const StreamOptions& opt, Route* taken);

base::Status appendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, const StreamOptions& opt,
                               Route* taken) {
  if (fuzzing::tooBigToFuzz(file)) return base::Fail("fuzzing: image above the size cap");
  return fuzzRealAppendImageESCPOS(file, widthDots, out, opt, taken);
}
}  // namespace codec

base::Result<std::string> TestPagePNG(double widthMM, double heightMM, const std::string& printerLabel) {
  CanvasSize c = testPageCanvas(widthMM, heightMM);
  long long pixels = static_cast<long long>(c.width) * c.height;
  if (pixels > fuzzing::kMaxFuzzPixels && pixels <= kMaxImagePixels)
    return base::Fail("fuzzing: test page above the size cap");
  return fuzzRealTestPagePNG(widthMM, heightMM, printerLabel);
}

// ---- the spooler: two installed printers, "Label" being the default -------

namespace {

const std::vector<Printer>& installed() {
  static const std::vector<Printer> list = {
      {"Label", kKindWindows, "usb://Label/1", "Label Driver", "Ready", true, "", ""},
      {"Office Laser", kKindWindows, "ipp://laser.local/ipp", "", "Offline", false, "", ""},
  };
  return list;
}

base::Status openPrinter(const std::string& name) {
  for (const auto& p : installed())
    if (p.Name == name) return {};
  return base::Errorf("cannot open printer {}: the printer name is invalid", base::Quote(name));
}

}  // namespace

base::Result<std::vector<Printer>> EnumWindowsPrinters() { return installed(); }

std::string GetDefaultPrinter() { return "Label"; }

base::Status RawPrint(const std::string& printerName, std::string_view data) {
  if (data.empty()) return base::Fail("no data to print");
  return openPrinter(printerName);
}

// PrintImages does all that the real label job does before the spooler:
// size check, decoding and the PostScript document, which goes nowhere.
base::Status PrintImages(const std::string& printerName, const std::vector<std::string>& imageFiles, double widthMM,
                         double heightMM) {
  if (imageFiles.empty()) return base::Fail("no images to print");
  if (auto ok = checkLabelSize(widthMM, heightMM); !ok) return ok;
  auto images = decodeLabelImages(imageFiles, "label");
  if (!images) return std::unexpected(images.error());
  if (auto ok = openPrinter(printerName); !ok) return ok;
  LabelPostScript document(labelTenths(widthMM), labelTenths(heightMM), static_cast<int>(images->size()));
  size_t written = 0;
  auto sink = [&written](std::string_view piece) {
    written += piece.size();
    return true;
  };
  document.WriteHeader(sink);
  for (size_t k = 0; k < images->size(); ++k) document.WritePage(static_cast<int>(k), (*images)[k], sink);
  document.WriteTrailer(sink);
  return {};
}

// ---- network printers: port 9 stands for a printer that has gone away -----

base::Status SendRaw(const std::string& address, std::string_view data) {
  if (data.empty()) return base::Fail("no data to print");
  std::string host, port;
  if (!SplitHostPort(address, &host, &port))
    return base::Errorf("cannot reach printer at {}: dial tcp {}: missing port in address", address, address);
  if (port == "9")
    return base::Errorf("cannot reach printer at {}: dial tcp {}: connect: connection refused", address, address);
  return {};
}

bool Probe(const std::string&, std::chrono::milliseconds) { return false; }

// Hosts in 10.0.0.0/8 have the MAC address 02:00 followed by their IPv4
// address; others are unknown.
std::string LookupMAC(std::string_view host) {
  return mac::lookupWith(host, [](const mac::IPv4& ip, uint8_t* out, uint32_t* len) -> uint32_t {
    if (ip[0] != 10) return 67;  // the network name cannot be found
    const uint8_t mac[6] = {0x02, 0x00, ip[0], ip[1], ip[2], ip[3]};
    std::copy(mac, mac + 6, out);
    *len = 6;
    return 0;
  });
}

// ---- discovery: a fixed answer, never the network --------------------------

DiscoveryEnv DiscoveryEnv::System() {
  return {
      [](const std::string&, std::chrono::milliseconds) -> bool { tripwire("discovery probe"); },
      []() -> base::Result<std::vector<netif::Interface>> { tripwire("discovery interface list"); },
      []() -> base::Result<std::unique_ptr<mdns::Browser>> { tripwire("discovery mDNS browser"); },
  };
}

std::vector<Printer> DiscoverNetworkPrinters(const base::Context::Ptr&, std::chrono::milliseconds,
                                             const DiscoveryEnv&) {
  auto found = [](std::string name, std::string address) {
    Printer p;
    p.Name = std::move(name);
    p.Kind = kKindNetwork;
    p.Port = address;
    p.Address = std::move(address);
    p.Status = "ready";
    return p;
  };
  return {found("Receipt (10.0.0.22)", "10.0.0.22:9100"), found("Kitchen (10.0.0.30)", "10.0.0.30:9100")};
}

}  // namespace printer
