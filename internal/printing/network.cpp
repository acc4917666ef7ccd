#include "internal/printing/network.h"

#include "internal/escpos/escpos.h"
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
  return escpos::Dither::Threshold;
}

}  // namespace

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
  const int64_t width = settings_.ReceiptWidthDots;
  auto held = reserveImages(files, false, width);
  if (!held) return base::Fail(held.error());
  std::string stream;
  for (size_t i = 0; i < files.size(); ++i) {
    if (auto s = escpos::AppendImageESCPOS(files[i], width, &stream, rasterDither(job.dither)); !s)
      return base::Errorf("image {}: {}", i, s.error().message());
  }
  return sendWithStatus(deps_.status.get(), requested_, target_, settings_,
                        [&] { return sendNetworkRawWith(requested_, target_, stream, settings_, deps_); });
}

}  // namespace printing
