// Checks shared by the platform codecs, so both refuse the same input with
// the same words.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/imaging/image.h"
#include "internal/imaging/rows.h"

namespace imaging::codec {

// The error for content that is neither PNG nor JPEG.
base::Error UnknownFormat();

// checkSize refuses an image size before any pixel memory is taken: zero
// or negative sides, and more than kMaxImagePixels pixels.
base::Status checkSize(long long width, long long height);

// What a file's headers announce, read from its bytes alone, before any
// decoder runs. Zero or empty where a header could not be read.
struct Announced {
  std::string_view format;  // "png", "jpeg", or "" (no header to read)
  long long width = 0, height = 0;
  uint64_t dataBytes = 0;  // PNG: IDAT bytes present; JPEG: bytes after the first scan header
  // PNG
  int bitsPerPixel = 0;  // 0 for a depth and colour type that don't go together
  bool interlaced = false;
  // JPEG
  int frame = -1;  // n of the first SOFn marker
  int components = 0;
  bool sawData = false;             // a scan header was read whole
  bool buffered = false;            // decoded through a whole-image coefficient buffer
  uint64_t blocks = 0;              // 8x8 blocks of all components
  uint64_t fewestBlocks = 0;        // blocks of the component with the fewest
  uint64_t coefficientBytes = 0;    // that buffer's size
};
Announced announce(std::string_view file);

// checkData refuses a file whose image data present could never fill the
// pixels that its header announces (so no decoder takes their memory).
base::Status checkData(const Announced& a);

// precheck refuses a file whose header announces a size that checkSize
// refuses, or more pixels than its data can give (checkData), from the
// file's bytes alone, before a decoder reads it.
base::Status precheck(std::string_view file);

// platformHeldBytes is what the platform holds for an image beyond our own
// buffers: a decoder's copy of the frame, a page bitmap for an installed
// printer.
uint64_t platformHeldBytes(const Announced& a, bool installed);

// checkEncodable refuses an image whose pixel buffer does not match its size.
base::Status checkEncodable(int width, int height, size_t bytes);

// streamWhole feeds sink from DecodeImage's whole image: the way for what
// the row-by-row decoders don't take, with DecodeImage's errors.
base::Status streamWhole(std::string_view file, RowSink& sink);

#ifndef _WIN32
// decodeWithLibpng decodes a PNG through libpng alone, past the fast path
// (tests compare the two).
base::Result<Image> decodeWithLibpng(std::string_view file);
#endif

}  // namespace imaging::codec
