// Test files whose headers announce another size than their data holds:
// the size bound must be kept before any decoder reads further.
#pragma once

#include <cstdint>
#include <string>

namespace testing_images {

// WithPNGSize rewrites the IHDR width and height (the header's CRC is then
// wrong; the bound is checked first).
inline std::string WithPNGSize(std::string png, uint32_t w, uint32_t h) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  return png;
}

// WithJPEGSize rewrites the frame header of a JPEG: baseline (SOF0), or
// else progressive (SOF2).
inline std::string WithJPEGSize(std::string jpeg, uint16_t w, uint16_t h) {
  size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos) sof = jpeg.find("\xff\xc2");
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

// PNGChunk is one chunk with its length and CRC.
inline std::string PNGChunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::string body = type + data;
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return be32(static_cast<uint32_t>(data.size())) + body + be32(~crc);
}

// HostilePNG is a well-formed PNG of w x h pixels (8-bit RGBA unless told)
// whose image data is the zlib stream given, every CRC right: a header that
// announces far more than the data holds reaches the decoders as it would
// from a client.
inline std::string HostilePNG(uint32_t w, uint32_t h, const std::string& zlib, char depth = 8, char colour = 6) {
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>(w >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>(h >> (24 - 8 * i));
  }
  ihdr[8] = depth;
  ihdr[9] = colour;
  return std::string("\x89PNG\r\n\x1a\n", 8) + PNGChunk("IHDR", ihdr) + PNGChunk("IDAT", zlib) +
         PNGChunk("IEND", "");
}

}  // namespace testing_images
