/*
 * A network printer as a destination. Raw data, and images turned into an ESC/POS raster or into
 * labels, are sent through sendNetworkRawWith inside sendWithStatus. Language, dpi and width come
 * from the pinned entry the trimmed request names, else from the job. Image memory is reserved
 * before decoding and held until the send returns.
 */
#include "internal/printing/network.h"

#include "internal/base/text.h"
#include "internal/escpos/escpos.h"
#include "internal/labelcode/labelcode.h"
#include "internal/printing/image_budget.h"
#include "internal/printing/status_gate.h"

namespace printing {

namespace {

escpos::Dither rasterDither(Dither d) {
  switch (d) {
    case Dither::Threshold:
      break;
    case Dither::FloydSteinberg:
      return escpos::Dither::FloydSteinberg;
    case Dither::Atkinson:
      return escpos::Dither::Atkinson;
    case Dither::Bayer:
      return escpos::Dither::Bayer;
  }
  // Threshold, and any value outside the enum, map to escpos threshold.
  return escpos::Dither::Threshold;
}

labelcode::Language labelLanguage(std::string_view canonical) {
  if (canonical == "epl") return labelcode::Language::EPL;
  if (canonical == "tspl") return labelcode::Language::TSPL;
  if (canonical == "cpcl") return labelcode::Language::CPCL;
  // Any other canonical name falls back to ZPL.
  return labelcode::Language::ZPL;
}

}  // namespace

// settings is this printer's own snapshot; MAC learning and recovery write to the live settings
// through deps.
NetworkPrinter::NetworkPrinter(std::string requested, printer::Target target, config::Config settings,
                               DeliveryDeps deps)
    : requested_(std::move(requested)),
      target_(std::move(target)),
      settings_(std::move(settings)),
      deps_(std::move(deps)) {}

base::Status NetworkPrinter::PrintRaw(std::string_view data) {
  return sendWithStatus(deps_.status.get(), requested_, target_, settings_,
                        [&] { return sendNetworkRawWith(requested_, target_, data, settings_, deps_); });
}

base::Status NetworkPrinter::PrintImages(const std::vector<std::string_view>& files, const ImageJob& job) {
  // What the printer speaks: a pinned printer's settings, else the request's.
  config::PinnedPrinter speaks;
  if (auto it = settings_.NetworkPrinters.find(std::string(base::TrimSpace(requested_)));
      it != settings_.NetworkPrinters.end()) {
    // A pinned entry replaces the job's language and dpi entirely, even where its own values are
    // empty.
    speaks = it->second;
  } else {
    speaks.Language = job.language;
    speaks.Dpi = job.dpi;
  }
  if (auto s = config::CheckPrinterKeys(speaks); !s)
    return base::Errorf("printer {}: {}", target_.address, s.error().message());
  const std::string_view language = config::CanonicalLanguage(speaks.Language);
  // The first language in config::kLanguages takes the ESC/POS raster path below; every other
  // language goes to printLabels.
  if (language != config::kLanguages[0]) return printLabels(files, job, labelLanguage(language), speaks);

  const int64_t width = speaks.WidthDots > 0 ? speaks.WidthDots : settings_.ReceiptWidthDots;
  auto held = reserveImages(files, false, width);
  if (!held) return base::Fail(held.error());
  std::string stream;
  for (size_t i = 0; i < files.size(); ++i) {
    // The whole stream is built in memory before anything is sent. A failing image stops the job,
    // and the error gives its zero-based index.
    if (auto s = escpos::AppendImageESCPOS(files[i], width, &stream, rasterDither(job.dither)); !s)
      return base::Errorf("image {}: {}", i, s.error().message());
  }
  return sendWithStatus(
      deps_.status.get(), requested_, target_, settings_,
      [&] { return sendNetworkRawWith(requested_, target_, stream, settings_, deps_); }, speaks.Language);
}

base::Status NetworkPrinter::printLabels(const std::vector<std::string_view>& files, const ImageJob& job,
                                         labelcode::Language language, const config::PinnedPrinter& speaks) {
  const int64_t dpi = speaks.Dpi;
  // A dpi of zero or less falls back to config::kDefaultDpi.
  const labelcode::Label label{language, job.widthMM, job.heightMM, dpi > 0 ? dpi : config::kDefaultDpi,
                               rasterDither(job.dither)};
  auto size = labelcode::SizeOf(label);
  if (!size) return base::Fail(size.error());
  // The reservation counts each file's decoding plus one stream bound per label, because every
  // label lands in one stream.
  auto held = reserveLabelImages(files, labelcode::StreamBound(label, *size));
  if (!held) return base::Fail(held.error());
  std::string stream;
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto s = labelcode::AppendLabel(files[i], label, &stream); !s)
      return base::Errorf("image {}: {}", i, s.error().message());
  }
  return sendWithStatus(
      deps_.status.get(), requested_, target_, settings_,
      [&] { return sendNetworkRawWith(requested_, target_, stream, settings_, deps_); }, speaks.Language);
}

}  // namespace printing
