// The fast PNG path of the Linux decoder (see pngfast_linux.cpp). It is
// built in when the build defines TOVRIN_HAVE_LIBDEFLATE and links
// libdeflate; otherwise every PNG goes through libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/imaging/image.h"
#include "internal/escpos/escpos.h"

namespace imaging::pngfast {

// Decode gives the image of a well-formed, non-interlaced 8-bit PNG (grey,
// grey + alpha, RGB, RGBA, palette), or nothing for any other file, which
// the caller then decodes with libpng. The caller has checked the
// signature and the size in the header.
std::optional<Image> Decode(std::string_view file);
// Stream appends the ESC/POS stream of such a file at widthDots to out,
// from the rows as they are unfiltered, without an RGBA image. It takes
// only files whose inflated image data fits in maxInflated bytes (the one
// buffer it needs). False: the file is not for this path, and out may hold
// a partial stream that the caller drops.
bool Stream(std::string_view file, int64_t widthDots, std::string* out, size_t maxInflated, escpos::Dither dither);
// Available tells whether the fast path is built in.
bool Available();

}  // namespace imaging::pngfast
