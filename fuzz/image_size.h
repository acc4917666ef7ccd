// The size an encoded image announces in its header, read the way the
// decoders read it, so that fuzz targets can skip images whose decoding
// would be spent on filling large buffers.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <string_view>

#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"

namespace fuzzing {

// Images above this many pixels, and within what the decoder accepts, are
// not decoded by the fuzz targets. Larger announcements still reach the
// decoder, which refuses them from the header alone.
inline constexpr long long kMaxFuzzPixels = 1 << 20;

// product of two sides, without overflow: a side above the decoder's limit
// stands for the whole image being above it.
inline long long product(uint32_t w, uint32_t h) {
  if (w > imaging::kMaxImagePixels || h > imaging::kMaxImagePixels) return imaging::kMaxImagePixels + 1;
  return static_cast<long long>(w) * h;
}

// announcedPixels is width x height from a PNG's IHDR or a JPEG's frame
// header, or -1 when the header can't be read.
inline long long announcedPixels(std::string_view file) {
  std::string_view format = imaging::ImageFormat(file);
  if (format == "png") {
    if (file.size() < 24 || file.substr(12, 4) != "IHDR") return -1;
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
      return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    };
    return product(be32(16), be32(20));
  }
  if (format == "jpeg") {
    // A fresh handle, as the decoder takes one: a handle that has reported
    // an error may not read the next header the same way.
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    int rc = tj ? tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(file.data()),
                                      static_cast<unsigned long>(file.size()), &w, &h, &subsamp, &colorspace)
                : -1;
    if (tj) tjDestroy(tj);
    if (rc != 0) return -1;
    return product(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  }
  return -1;
}

// tooBigToFuzz: announced above the fuzzing cap but not above the decoder's
// own limit, with data that could fill it (so the decoder would go on to
// allocate the pixels). Larger announcements with too little data are
// refused from the headers and stay in.
inline bool tooBigToFuzz(std::string_view file) {
  long long pixels = announcedPixels(file);
  return pixels > kMaxFuzzPixels && pixels <= imaging::kMaxImagePixels && imaging::codec::precheck(file);
}

}  // namespace fuzzing
