// libFuzzer target: an encoded image as the network print route takes it.
// The bytes are decoded (PNG fast path, else libpng; JPEG through
// libjpeg-turbo) and converted to ESC/POS rasters at three receipt widths.
// Every PNG is also decoded by libpng alone: when both paths give a picture,
// it must be the same picture. The decoders' rows, by every way, keep to the
// row sink's calling rules and are the decoded image's rows. The row-by-row
// paths to the raster (PNG in one inflate or through libpng, JPEG through
// libjpeg) must give the same stream, or the same error, as the whole image
// converted. What a print reserves for a file that decodes covers its image.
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
#include "internal/escpos/escpos.h"
#include "internal/escpos/raster.h"
#include "internal/escpos/raster_stream.h"
#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/imaging/rows.h"
#include "internal/printing/image_budget.h"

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

// Every way a file can go: the fast PNG path with its two inflates, the
// platform decoder's rows, and the whole image.
const imaging::StreamOptions kWays[] = {
    {}, {.maxInflated = 0}, {.maxInflated = SIZE_MAX}, {.fast = false}, {.fast = false, .rows = false}};

// CheckingSink asks for every step-th row and fails on a call out of the
// row sink's order; it keeps the rows it was given.
class CheckingSink : public imaging::RowSink {
 public:
  explicit CheckingSink(int step) : step_(step) {}

  int64_t Start(int width, int height) override {
    if (started_ || finished_) fail("Start while an image is under way or finished");
    if (width < 1 || height < 1) fail("Start with an empty size");
    started_ = true;
    width_ = width;
    height_ = height;
    next_ = 0;
    rows_.clear();
    return (height + step_ - 1) / step_;
  }
  int64_t NextRow() const override { return next_ < height_ ? next_ : -1; }
  void Put(const uint8_t* rgba) override {
    if (!started_ || next_ >= height_) fail("Put without a row asked for");
    rows_.append(reinterpret_cast<const char*>(rgba), static_cast<size_t>(width_) * 4);
    next_ += step_;
  }
  void Finish() override {
    if (!started_ || next_ < height_) fail("Finish before every row asked for was put");
    finished_ = true;
  }
  void Drop() override {
    if (finished_) fail("Drop after Finish");
    started_ = false;
    rows_.clear();
  }

  // Check: the file went through to Finish exactly when it decodes, and
  // then with the image's size and the image's rows.
  void Check(bool ok, const base::Result<imaging::Image>& img) const {
    if (ok != finished_ || ok != img.has_value()) fail("success differs from the sink's Finish or DecodeImage's");
    if (!ok) return;
    if (width_ != img->width || height_ != img->height) fail("a size other than the decoded image's");
    const size_t row = static_cast<size_t>(width_) * 4;
    for (size_t y = 0, k = 0; y < static_cast<size_t>(height_); y += static_cast<size_t>(step_), ++k)
      if (std::memcmp(rows_.data() + k * row, img->rgba.data() + y * row, row) != 0)
        fail("row " + std::to_string(y) + " differs from the decoded image's");
  }

 private:
  [[noreturn]] static void fail(const std::string& what) { fuzzing::Fail("image_fuzz", "row sink: " + what); }

  int step_;
  bool started_ = false, finished_ = false;
  int width_ = 0, height_ = 0;
  int64_t next_ = 0;
  std::string rows_;
};

// checkSink streams the file by every way into a sink that takes every
// step-th row.
void checkSink(std::string_view file, const base::Result<imaging::Image>& img, int step) {
  for (const auto& opt : kWays) {
    CheckingSink sink(step);
    auto status = imaging::StreamRows(file, sink, opt);
    sink.Check(status.has_value(), img);
    if (!status && status.error().message() != img.error().message())
      fuzzing::Fail("image_fuzz", "StreamRows and DecodeImage give different errors");
  }
}

// checkRows compares every row-by-row way to the raster with the whole
// image converted.
void checkRows(std::string_view file, int64_t widthDots, escpos::Dither dither) {
  std::string want;
  auto wantStatus = escpos::appendWholeImage(file, widthDots, &want, dither);
  for (const auto& opt : kWays) {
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
  // Every row, and every third (rows passed over).
  checkSink(file, img, 1);
  checkSink(file, img, 3);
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
