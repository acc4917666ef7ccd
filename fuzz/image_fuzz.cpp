// libFuzzer target: an encoded image as the network print route takes it.
// The bytes are decoded (PNG fast path, else libpng; JPEG through
// libjpeg-turbo) and converted to ESC/POS rasters at three receipt widths.
// Every PNG is also decoded by libpng alone: when both paths give a picture,
// it must be the same picture. The row-by-row paths to the raster (PNG in
// one inflate or through libpng, JPEG through libjpeg) must give the same
// stream, or the same error, as the whole image converted. What a print
// reserves for a file that decodes covers its image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/image_size.h"
#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/escpos/raster.h"
#include "internal/printing/image_budget.h"
#include "internal/netprinter/netprint.h"
#include "internal/escpos/raster_stream.h"

namespace {

void checkESCPOS(const imaging::Image& img, int64_t widthDots) {
  std::string out = escpos::ImageToESCPOS(img, widthDots);
  auto size = escpos::rasterSize(img.width, img.height, widthDots);
  if (static_cast<int64_t>(out.size()) != escpos::streamLength(size))
    fuzzing::Fail("image_fuzz", "ESC/POS stream length");
  if (size.width == 0) return;
  if (size.width > std::max<int64_t>(widthDots < 1 ? escpos::kDefaultReceiptWidth : widthDots, 1) ||
      size.width > img.width)
    fuzzing::Fail("image_fuzz", "raster wider than the receipt or the image");
  if (out.compare(0, 6, std::string_view("\x1b\x40\x1d\x76\x30\x00", 6)) != 0)
    fuzzing::Fail("image_fuzz", "ESC/POS stream start");
  if (out.compare(out.size() - 6, 6, std::string_view("\x1b\x64\x03\x1d\x56\x00", 6)) != 0)
    fuzzing::Fail("image_fuzz", "ESC/POS stream end");
}

// checkRows compares every row-by-row way to the raster with the whole
// image converted.
void checkRows(std::string_view file, int64_t widthDots, escpos::Dither dither) {
  std::string want;
  auto wantStatus = escpos::appendWholeImage(file, widthDots, &want, dither);
  const imaging::StreamOptions variants[] = {{}, {.maxInflated = 0}, {.maxInflated = SIZE_MAX}, {.fast = false}};
  for (const auto& opt : variants) {
    std::string got;
    auto status = escpos::appendImageESCPOS(file, widthDots, &got, dither, opt, nullptr);
    if (status.has_value() != wantStatus.has_value())
      fuzzing::Fail("image_fuzz", "the row-by-row raster and the whole image disagree on success");
    if (!status && status.error().message() != wantStatus.error().message())
      fuzzing::Fail("image_fuzz", "the row-by-row raster and the whole image give different errors");
    if (status && got != want) fuzzing::Fail("image_fuzz", "the row-by-row raster differs from the whole image's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  if (fuzzing::tooBigToFuzz(file)) return -1;

  auto img = imaging::DecodeImage(file);
  if (img) {
    if (img->width <= 0 || img->height <= 0 ||
        img->rgba.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4)
      fuzzing::Fail("image_fuzz", "decoded image record is inconsistent");
    // What a print reserves before decoding covers at least the image.
    if (printing::PrintMemory(file, true, 576) < img->rgba.size())
      fuzzing::Fail("image_fuzz", "the memory reserved for the image is less than the image");
  }

  if (imaging::ImageFormat(file) == "png") {
    auto reference = imaging::codec::decodeWithLibpng(file);
    if (img && reference &&
        (img->width != reference->width || img->height != reference->height || img->rgba != reference->rgba))
      fuzzing::Fail("image_fuzz", "the fast PNG path and libpng disagree on the pixels");
  }
  checkRows(file, 576, escpos::Dither::Threshold);
  // A narrow width and a dithering mode, both from the first byte.
  checkRows(file, size ? static_cast<int64_t>(data[0]) + 1 : 0,
            static_cast<escpos::Dither>(size ? data[0] % 4 : 0));
  if (!img) return 0;

  // Two common receipt widths, and one taken from the input's last byte
  // (narrow widths and widths above the image's own are cases of their own).
  checkESCPOS(*img, 384);
  checkESCPOS(*img, 576);
  checkESCPOS(*img, size ? static_cast<int64_t>(data[size - 1]) * 3 - 8 : 0);
  return 0;
}
