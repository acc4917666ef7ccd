// Rows of RGBA pixels as rows of printer dots, one bit a dot: the one rule
// for black and white that every printer language of the agent shares, so
// that an image looks the same on a receipt printer and on a label printer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dots {

// How grey becomes black and white dots. Threshold is the plain rule (a dot
// is black below luminance 128); the others spread the difference for
// photos: Floyd-Steinberg and Atkinson error diffusion, and ordered
// dithering with an 8x8 Bayer matrix. All work on the same luminance, with
// transparent pixels white.
enum class Dither { Threshold, FloydSteinberg, Atkinson, Bayer };

// ParseDither reads a request's name for a mode ("" is threshold); false
// for an unknown name.
bool ParseDither(std::string_view name, Dither* out);

// RowPacker reduces the rows of an image, from top to bottom, to rows of
// dots: width dots a row, each sampling source column x * sourceWidth /
// width (nearest neighbour, anchored at the left). A packed row has a set
// bit for a black dot, the leftmost dot in the high bit of the first byte,
// and the bits past the last dot clear.
class RowPacker {
 public:
  // Begin starts an image: sourceWidth pixels a source row (at least 1),
  // width dots a packed row (at least 1).
  void Begin(int64_t sourceWidth, int64_t width, Dither dither);
  int64_t BytesPerRow() const { return (width_ + 7) / 8; }
  // Pack writes the next row of dots to dst (BytesPerRow bytes) from a
  // source row of sourceWidth pixels of RGBA with straight alpha.
  void Pack(const uint8_t* rgba, uint8_t* dst);

 private:
  int64_t width_ = 0;
  int64_t row_ = 0;             // rows packed so far (the Bayer matrix's row)
  std::vector<uint32_t> cols_;  // byte offsets into a source row, when scaled
  Dither dither_ = Dither::Threshold;
  // Dithering: the luminance of the row being packed, and the error carried
  // to the rows below (Floyd-Steinberg: one row; Atkinson: two).
  std::vector<int> lum_, err0_, err1_, err2_;
  void packDithered(const uint8_t* rgba, uint8_t* dst);
};

}  // namespace dots
