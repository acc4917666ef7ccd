#include "internal/spooler/labels.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/logx/logx.h"
#include "internal/imaging/codec.h"

namespace spooler {

base::Result<std::vector<imaging::Image>> decodeLabelImages(const std::vector<std::string>& files,
                                                   std::string_view logContext) {
  std::vector<imaging::Image> images;
  images.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto image = imaging::DecodeImage(files[i]);
    if (!image) return base::Errorf("image {}: decode failed: {}", i, image.error().message());
    logx::Logf("{}: image {} decoded ({}, {}x{})", logContext, i, imaging::ImageFormat(files[i]), image->width,
               image->height);
    images.push_back(std::move(*image));
  }
  return images;
}

int labelTenths(double mm) {
  double tenths = std::trunc(mm * 10);
  if (!(tenths < kMaxLabelTenths)) return kMaxLabelTenths;
  if (!(tenths > 0)) return 0;
  return static_cast<int>(tenths);
}

namespace {

// sizeText shows a size with one decimal, or with as many more as it takes
// to read back the value as received: 0.09 must not read as 0.1, which would
// look like a size in range.
std::string sizeText(double mm) {
  for (int digits = 1; digits < 17; ++digits) {
    std::string text = fmt::format("{:.{}f}", mm, digits);
    if (!std::isfinite(mm) || std::strtod(text.c_str(), nullptr) == mm) return text;
  }
  return fmt::format("{}", mm);
}

}  // namespace

base::Status checkLabelSize(double widthMM, double heightMM) {
  auto fits = [](double mm) {
    double tenths = std::trunc(mm * 10);
    return tenths >= 1 && tenths <= kMaxLabelTenths;
  };
  if (!fits(widthMM) || !fits(heightMM))
    return base::Errorf("label size {}x{}mm is out of range (0.1 to {:.1f} mm a side)", sizeText(widthMM),
                        sizeText(heightMM), kMaxLabelTenths / 10.0);
  return {};
}

}  // namespace spooler
