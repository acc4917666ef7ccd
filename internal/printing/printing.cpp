// The system's printing: resolution against the spooler's printers, one
// destination per kind, and the printer lists with the process's discovery
// cache.
#include "internal/printing/printing.h"

#include "internal/escpos/escpos.h"
#include "internal/netprinter/mac.h"
#include "internal/printer/resolve.h"
#include "internal/printing/discovery_cache.h"
#include "internal/printing/installed.h"
#include "internal/printing/network.h"
#include "internal/printing/status_gate.h"
#include "internal/spooler/spooler.h"
#include "internal/testpage/testpage.h"

namespace printing {

// Names are parsed by escpos's rules, so both layers accept the same words. This only maps its
// four modes onto this layer's enum, so callers need not include escpos. On an unknown name it
// returns false and leaves *out untouched.
bool ParseDither(std::string_view name, Dither* out) {
  escpos::Dither mode;
  if (!escpos::ParseDither(name, &mode)) return false;
  switch (mode) {
    case escpos::Dither::Threshold:
      *out = Dither::Threshold;
      break;
    case escpos::Dither::FloydSteinberg:
      *out = Dither::FloydSteinberg;
      break;
    case escpos::Dither::Atkinson:
      *out = Dither::Atkinson;
      break;
    case escpos::Dither::Bayer:
      *out = Dither::Bayer;
      break;
  }
  return true;
}

// Passing Label() makes the page name the printer as the log does: an installed printer's name, or
// a network printer's host:port. The method is virtual, so a destination may render its own page.
base::Result<std::string> Destination::TestPage(double widthMM, double heightMM) {
  return testpage::TestPagePNG(widthMM, heightMM, Label());
}

// Gives one "unknown" with empty text per printer, in the input's length and order, so an
// implementation that asks nothing still lists every printer.
std::vector<PrinterState> Printing::States(const std::vector<printer::Printer>& printers, const config::Config&) {
  return std::vector<PrinterState>(printers.size(), PrinterState{"unknown", ""});
}

namespace {

// Implements Printing over the spooler, TCP delivery and the shared discovery and status caches.
// It is reached only through System().
class SystemPrinting : public Printing {
 public:
  base::Result<std::unique_ptr<Destination>> Open(const std::string& requested,
                                                  const config::Config& settings) override {
    // The installed printers are listed afresh through the spooler on each Open, so a printer
    // added since the last request is found.
    auto target = printer::resolveWith(requested, settings.NetworkPrinters,
                                       printer::Inventory{spooler::ListPrinters, spooler::GetDefaultPrinter});
    if (!target) return base::Fail(target.error());
    // A network destination keeps the request's text unchanged and its own copy of the settings,
    // since only a pinned name takes part in MAC learning. Every other kind prints by the resolved
    // installed name.
    if (target->kind == printer::Kind::Network)
      return std::make_unique<NetworkPrinter>(requested, std::move(*target), settings);
    return std::make_unique<InstalledPrinter>(std::move(target->name));
  }

  base::Result<std::vector<printer::Printer>> Installed() override { return spooler::ListPrinters(); }
  std::vector<std::string> InstalledNames() override { return spooler::EnumPrinterNames(); }
  std::string DefaultInstalled() override { return spooler::GetDefaultPrinter(); }

  std::vector<printer::Printer> Network(const base::Context::Ptr& ctx, const config::Config& settings) override {
    std::vector<printer::Printer> list = PinnedPrinters(settings);
    for (auto& p : Discovery().get(ctx, settings.EnableDiscovery)) list.push_back(std::move(p));
    return list;
  }

  std::vector<printer::Printer> Discover(const base::Context::Ptr& ctx) override {
    // Invalidating first keeps get from handing back the cached result. Passing true discovers
    // even when the settings turn discovery off.
    Discovery().invalidate();
    return Discovery().get(ctx, true);
  }

  void ForgetDiscovered() override { Discovery().invalidate(); }

  std::string LookupMAC(std::string_view host) override { return netprinter::LookupMAC(host); }

  std::vector<PrinterState> States(const std::vector<printer::Printer>& printers,
                                   const config::Config& settings) override {
    // Uses the process-wide status cache that print jobs also use, so a fresh reading from a job
    // serves the lists too.
    return statesFrom(*SystemStatusCache(), printers, settings);
  }
};

}  // namespace

// Iterating the std::map yields name order. Port and Address both take the pinned address text,
// and the status "pinned" sets these apart from discovered entries.
std::vector<printer::Printer> PinnedPrinters(const config::Config& settings) {
  std::vector<printer::Printer> list;
  for (const auto& [name, pinned] : settings.NetworkPrinters) {
    printer::Printer p;
    p.Name = name;
    p.Kind = printer::Kind::Network;
    p.Port = p.Address = pinned.Address;
    p.Status = "pinned";
    p.MAC = pinned.MAC;
    p.Language = pinned.Language;
    list.push_back(std::move(p));
  }
  return list;
}

std::shared_ptr<Printing> System() {
  // A function-local static is built once, with thread-safe initialisation, and every caller
  // shares the same instance.
  static const std::shared_ptr<Printing> system = std::make_shared<SystemPrinting>();
  return system;
}

}  // namespace printing
