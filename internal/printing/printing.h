// The printing layer as the HTTP routes see it: open a destination for a
// request's printer text, print on it, and list the printers. Each kind of
// printer is one destination type behind Destination; the system's own
// printing (the spoolers, TCP delivery, discovery) is one Printing, and tests
// put a fake in its place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/printer/printer.h"

namespace printing {

// How grey becomes black and white dots on a printer that prints dots
// itself (a receipt printer): a plain threshold, or one of the modes that
// spread the difference for photos.
enum class Dither { Threshold, FloydSteinberg, Atkinson, Bayer };

// ParseDither reads a request's name for a mode ("" is threshold); false
// for an unknown name.
bool ParseDither(std::string_view name, Dither* out);

// The error of a print whose images waited too long for memory; the client
// may try again.
inline constexpr std::string_view kImagesBusy = "busy: too many large images at once; try again";

// IsUnavailable tells whether a print failed on the printer's own report:
// refused because it can't print now (out of paper, cover open, offline),
// or taken while it stopped. The cashier can put that right.
bool IsUnavailable(const base::Error& err);

// What a network printer says of itself, as the lists show it: "ready",
// "paper near end", "paper out", "cover open", "offline", "ribbon out" or
// "unknown", and the cashier's sentence ("" when there is nothing to do).
struct PrinterState {
  std::string state;
  std::string text;

  bool operator==(const PrinterState&) const = default;
};

// How image files are printed: on an installed printer one page per image,
// stretched over a label of widthMM x heightMM; on a network label printer
// (ZPL, EPL, TSPL, CPCL) one label per image, likewise stretched, in dots
// at its dpi; on a network receipt printer (ESC/POS) as rasters at its
// width, where the label size plays no part. Dither applies to both kinds
// of network printer.
struct ImageJob {
  ImageJob() = default;
  ImageJob(double w, double h, Dither d = Dither::Threshold, std::string lang = "", int64_t dots = 0)
      : widthMM(w), heightMM(h), dither(d), language(std::move(lang)), dpi(dots) {}

  double widthMM = 0;
  double heightMM = 0;
  Dither dither = Dither::Threshold;
  // What a network printer named by its address speaks (a pinned one
  // speaks as its settings say): one of config::kLanguages ("" is ESC/POS)
  // at dpi (0 is config::kDefaultDpi).
  std::string language;
  int64_t dpi = 0;

  bool operator==(const ImageJob&) const = default;
};

// Destination is one resolved printer, for one request.
class Destination {
 public:
  virtual ~Destination() = default;

  virtual printer::Kind Kind() const = 0;
  // Label names the printer on its test page and in the log: an installed
  // printer's name, a network printer's host:port.
  virtual const std::string& Label() const = 0;

  // PrintRaw sends the bytes as they are, as one job.
  virtual base::Status PrintRaw(std::string_view data) = 0;
  // PrintImages prints encoded image files (PNG or JPEG) in order, as one
  // job. Fails with kImagesBusy when their memory was not free in time.
  virtual base::Status PrintImages(const std::vector<std::string_view>& files, const ImageJob& job) = 0;
  // TestPage renders the agent's test page naming this printer (Label) at
  // a label size, as an image file for PrintImages. Errors read
  // "render test page: %v".
  virtual base::Result<std::string> TestPage(double widthMM, double heightMM);
};

class Printing {
 public:
  virtual ~Printing() = default;

  // Open resolves the requested printer text (as the request gave it) with
  // the settings' pinned printers and the installed ones: a pinned name, a
  // private network address, an installed printer's name (in any case), or
  // for an empty text the default printer. The error is the resolution's,
  // worded for the client. The destination prints with these settings.
  virtual base::Result<std::unique_ptr<Destination>> Open(const std::string& requested,
                                                          const config::Config& settings) = 0;

  // Installed lists the installed printers afresh, or says why it can't.
  virtual base::Result<std::vector<printer::Printer>> Installed() = 0;
  // InstalledNames gives their names; on failure it logs and gives none.
  virtual std::vector<std::string> InstalledNames() = 0;
  // DefaultInstalled is the system's default printer, "" when none is set.
  virtual std::string DefaultInstalled() = 0;
  // Network lists the pinned printers of the settings, then the network
  // printers that discovery found (the cached result, when discovery is on).
  virtual std::vector<printer::Printer> Network(const base::Context::Ptr& ctx, const config::Config& settings) = 0;
  // Discover runs a fresh discovery, whatever the settings say.
  virtual std::vector<printer::Printer> Discover(const base::Context::Ptr& ctx) = 0;
  // ForgetDiscovered drops the cached discovery result: the next list with
  // discovery on discovers afresh.
  virtual void ForgetDiscovered() = 0;
  // LookupMAC gives the MAC address of a host on the local network, "" when
  // it is unknown.
  virtual std::string LookupMAC(std::string_view host) = 0;
  // States gives the state of each network printer (Name as the cashier
  // knows it, Address to ask), asked side by side within one short budget
  // and remembered for a few seconds; "unknown" for every printer when the
  // settings turn the questions off, or where nothing can be asked.
  virtual std::vector<PrinterState> States(const std::vector<printer::Printer>& printers,
                                           const config::Config& settings);
};

// PinnedPrinters gives the records of the settings' pinned printers, in
// name order, as Network lists them first.
std::vector<printer::Printer> PinnedPrinters(const config::Config& settings);

// System is the printing of this machine, one for the process.
std::shared_ptr<Printing> System();

}  // namespace printing
