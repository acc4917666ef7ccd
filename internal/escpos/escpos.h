// ESC/POS for receipt printers: an image as a GS v 0 raster, reduced to
// black and white dots by one of several dithering modes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dots/dots.h"
#include "internal/imaging/image.h"

namespace escpos {

inline constexpr int64_t kDefaultReceiptWidth = 576;

// How grey becomes black and white dots on a receipt printer: the modes
// that every printer language shares (dots.h).
using Dither = dots::Dither;

// ParseDither reads a request's name for a mode ("" is threshold); false
// for an unknown name.
bool ParseDither(std::string_view name, Dither* out);

// ImageToESCPOS converts an image to an ESC/POS stream (initialise, GS v 0
// raster at widthDots, feed, cut); empty for an image without pixels.
std::string ImageToESCPOS(const imaging::Image& image, int64_t widthDots, Dither dither = Dither::Threshold);

// AppendImageESCPOS appends the ESC/POS stream of a PNG or JPEG file at
// widthDots (below 1: 576) to out, from the rows as they are decoded where
// the decoder allows it. The output is the same, bit for bit, as
// ImageToESCPOS of DecodeImage's result, and so are the errors. On an error
// out is left as it was.
base::Status AppendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out,
                               Dither dither = Dither::Threshold);

}  // namespace escpos
