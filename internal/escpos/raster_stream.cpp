/*
 * Turns an encoded image into an ESC/POS raster appended to a caller's string. RasterSink adapts
 * RasterBuilder to imaging::StreamRows's row interface: Start sizes the raster, NextRow names the
 * source row to decode next, Put packs it and Finish ends the stream. appendWholeImage decodes the
 * full image instead and goes through ImageToESCPOS.
 */
#include "internal/escpos/raster_stream.h"

#include "internal/escpos/raster.h"
#include "internal/imaging/codec.h"

namespace escpos {

namespace {

// RasterSink writes the raster of the rows it is given to out (appended to
// what is there); Drop takes out back to what it was.
class RasterSink final : public imaging::RowSink {
 public:
  RasterSink(int64_t widthDots, std::string* out, Dither dither)
      : widthDots_(widthDots), dither_(dither), out_(out), start_(out->size()) {}

  // Returns the raster's row count, or 0 when Begin refuses an image without pixels; begun_ then
  // keeps NextRow at -1 and Finish silent.
  int64_t Start(int width, int height) override {
    begun_ = raster_.Begin(width, height, widthDots_, out_, dither_);
    return begun_ ? raster_.Size().height : 0;
  }
  int64_t NextRow() const override { return begun_ ? raster_.NextSourceRow() : -1; }
  void Put(const uint8_t* rgba) override { raster_.Put(rgba); }
  void Finish() override {
    if (begun_) raster_.Finish();
  }
  // Truncates out to its length at construction, dropping whatever Begin and Put appended, and
  // clears begun_ so a later Finish writes nothing.
  void Drop() override {
    out_->resize(start_);
    begun_ = false;
  }

 private:
  int64_t widthDots_;
  Dither dither_;
  std::string* out_;
  size_t start_;
  bool begun_ = false;
  RasterBuilder raster_;
};

}  // namespace

base::Status appendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, Dither dither,
                               const imaging::StreamOptions& opt, imaging::Route* taken) {
  RasterSink sink(widthDots, out, dither);
  return imaging::StreamRows(file, sink, opt, taken);
}

base::Status appendWholeImage(std::string_view file, int64_t widthDots, std::string* out, Dither dither) {
  auto image = imaging::DecodeImage(file);
  if (!image) return base::Fail(image.error());
  out->append(ImageToESCPOS(*image, widthDots, dither));
  return {};
}

base::Status AppendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, Dither dither) {
  // Default options and no route report.
  return appendImageESCPOS(file, widthDots, out, dither, {}, nullptr);
}

}  // namespace escpos
