// Checks shared by the platform codecs, so both refuse the same input with
// the same words.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/printer/image.h"

namespace printer::codec {

// The error for content that is neither PNG nor JPEG.
base::Error UnknownFormat();

// checkSize refuses an image size before any pixel memory is taken: zero
// or negative sides, and more than kMaxImagePixels pixels.
base::Status checkSize(long long width, long long height);

// precheck refuses a PNG whose header announces a size that checkSize
// refuses, from the header bytes alone (before a decoder reads any further).
base::Status precheck(std::string_view file);

// checkEncodable refuses an image whose pixel buffer does not match its size.
base::Status checkEncodable(int width, int height, size_t bytes);

#ifndef _WIN32
// decodeWithLibpng decodes a PNG through libpng alone, past the fast path
// (tests compare the two).
base::Result<Image> decodeWithLibpng(std::string_view file);
#endif

}  // namespace printer::codec
