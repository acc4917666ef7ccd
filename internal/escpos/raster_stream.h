// Encoded image file to ESC/POS raster in one pass: the rows go from the
// decoder straight into the raster, without a full-size RGBA image, where the
// platform decoder allows it. The output is the same, bit for bit, as
// ImageToESCPOS of DecodeImage's result, and so are the errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/escpos/escpos.h"

namespace imaging::codec {

using escpos::Dither;

// Which way a file went, for tests and benchmarks.
enum class Route { Fast, Rows, Whole };

struct StreamOptions {
  // The fast PNG path inflates image data of up to this many bytes in one
  // call into one buffer (the fastest inflate, by far on data with long
  // runs); larger data is inflated row by row (zlib), so that a large image
  // holds no buffer of its size.
  size_t maxInflated = 6 * 1024 * 1024;
  bool fast = true;  // allow the fast PNG path
  bool rows = true;  // allow the row-by-row paths
  Dither dither = Dither::Threshold;
};

base::Status appendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, const StreamOptions& opt,
                               Route* taken);

// appendWholeImage decodes the whole image and converts it: the path for
// what the row-by-row decoders don't take, and the reference they match.
base::Status appendWholeImage(std::string_view file, int64_t widthDots, std::string* out,
                              Dither dither = Dither::Threshold);

}  // namespace imaging::codec
