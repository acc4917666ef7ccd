// Images as labels in the languages of warehouse label printers: ZPL, EPL,
// TSPL and CPCL. Each image becomes one label of its own size in dots,
// stretched over the whole of it and reduced to black and white dots by the
// same rule as a receipt (dots.h), from the decoder's rows as they come.
// Only the bytes: sending them is the printing layer's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dots/dots.h"
#include "internal/imaging/rows.h"

namespace labelcode {

enum class Language { ZPL, EPL, TSPL, CPCL };

// The most dots on either side of a label: 1.35 m at 600 dpi, beyond any
// label stock, and it keeps one label's bitmap within 128 MB.
inline constexpr int64_t kMaxSideDots = 32000;

// Label is the size of the labels of one job and how they are drawn.
struct Label {
  Language language = Language::ZPL;
  double widthMM = 0;
  double heightMM = 0;
  int64_t dpi = 203;
  dots::Dither dither = dots::Dither::Threshold;
};

// Dots converts millimetres to dots at dpi, rounded to the nearest dot.
int64_t Dots(double mm, int64_t dpi);

struct LabelSize {
  int64_t width = 0;   // dots
  int64_t height = 0;  // dots (rows)
  int64_t bytesPerRow = 0;
};

// SizeOf gives the label's size in dots, or says why it can't be printed
// ("label size: ...").
base::Result<LabelSize> SizeOf(const Label& label);

// StreamBound is the most bytes that one label of that size can take in
// its language.
uint64_t StreamBound(const Label& label, const LabelSize& size);

// AppendLabel appends one label for a PNG or JPEG file to out, from the
// rows as they are decoded. On an error out is left as it was; the errors
// are the decoder's, or SizeOf's.
base::Status AppendLabel(std::string_view file, const Label& label, std::string* out);

// LabelBuilder writes one label from an image's rows, read from top to
// bottom: label row y samples source row y * imageHeight / height, and the
// rows that NextSourceRow names go, as 8-bit RGBA with straight alpha, to
// Put. For AppendLabel and tests.
class LabelBuilder {
 public:
  // Begin starts the label in out (appended to what is there).
  void Begin(int imageWidth, int imageHeight, const Label& label, const LabelSize& size, std::string* out);
  int64_t NextSourceRow() const { return next_ < size_.height ? next_ * ih_ / size_.height : -1; }
  // Put takes the row that NextSourceRow names: imageWidth pixels of RGBA.
  // It makes every label row that samples it.
  void Put(const uint8_t* rgba);
  // Finish ends the label (every row must have been put).
  void Finish();

 private:
  Label label_;
  LabelSize size_;
  int64_t ih_ = 0;
  int64_t next_ = 0;
  size_t start_ = 0;
  std::string* out_ = nullptr;
  dots::RowPacker packer_;
  std::vector<uint8_t> row_, previous_;  // ZPL: a row like the one before is one ':'
  void putRow(const uint8_t* rgba);
  void putZPL();
};

}  // namespace labelcode
