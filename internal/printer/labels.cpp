#include "internal/printer/labels.h"

#include <cmath>

#include "internal/logx/logx.h"
#include "internal/printer/codec.h"

namespace printer {

base::Result<std::vector<Image>> decodeLabelImages(const std::vector<std::string>& files,
                                                   std::string_view logContext) {
  std::vector<Image> images;
  images.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto image = DecodeImage(files[i]);
    if (!image) return base::Errorf("image {}: decode failed: {}", i, image.error().message());
    logx::Logf("{}: image {} decoded ({}, {}x{})", logContext, i, ImageFormat(files[i]), image->width,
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

base::Status checkLabelSize(double widthMM, double heightMM) {
  auto fits = [](double mm) {
    double tenths = std::trunc(mm * 10);
    return tenths >= 1 && tenths <= kMaxLabelTenths;
  };
  if (!fits(widthMM) || !fits(heightMM))
    return base::Errorf("label size {:.1f}x{:.1f}mm is out of range (0.1 to {:.1f} mm a side)", widthMM, heightMM,
                        kMaxLabelTenths / 10.0);
  return {};
}

}  // namespace printer
