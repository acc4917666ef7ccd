// Encoded image file to ESC/POS raster in one pass: the decoder's rows go
// straight into the raster, without a full-size RGBA image, where the
// platform decoder allows it. The output is the same, bit for bit, as
// ImageToESCPOS of DecodeImage's result, and so are the errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/escpos/escpos.h"
#include "internal/imaging/rows.h"

namespace escpos {

// appendImageESCPOS is AppendImageESCPOS with the decoder's ways chosen by
// opt; taken (optional) gets the way the file went. For tests and
// benchmarks.
base::Status appendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, Dither dither,
                               const imaging::StreamOptions& opt, imaging::Route* taken);

// appendWholeImage decodes the whole image and converts it with
// ImageToESCPOS: the reference that every way must match.
base::Status appendWholeImage(std::string_view file, int64_t widthDots, std::string* out,
                              Dither dither = Dither::Threshold);

}  // namespace escpos
