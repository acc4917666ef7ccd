// A fast path for the PNG files that receipts are made of: 8-bit grey, grey
// with alpha, RGB, RGBA and palette images without interlacing. The whole
// image data is inflated in one call (libdeflate), then unfiltered and
// expanded to RGBA. Anything else, and any file that is not perfectly
// well-formed, is left to libpng, which also words the errors.
#include "internal/printer/pngfast.h"

#ifdef TOVRIN_HAVE_LIBDEFLATE

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace printer::pngfast {

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The Paeth predictor, written so that the compiler can use conditional
// moves: p - a = b - c, p - b = a - c, p - c = a + b - 2c.
inline uint8_t paeth(int a, int b, int c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  int bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// unfilter undoes one row's filter in place; prev is the row above
// (unfiltered), or null for the first row.
bool unfilter(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:  // Sub
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:  // Up
      if (prev)
        for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:  // Average
      if (prev) {
        for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      } else {
        for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
      }
      return true;
    case 4:  // Paeth
      if (prev) {
        for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        for (size_t i = bpp; i < n; ++i)
          row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      } else {
        for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      }
      return true;
    default:
      return false;
  }
}

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

}  // namespace

std::optional<Image> Decode(std::string_view file) {
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const size_t size = file.size();
  size_t pos = 8;  // past the signature, which the caller has checked

  uint32_t width = 0, height = 0;
  int colorType = -1;
  std::array<uint8_t, 256 * 4> palette{};
  size_t paletteSize = 0;
  bool sawIHDR = false, sawIDAT = false, idatDone = false;
  std::string idat;
  const unsigned char* onlyIDAT = nullptr;
  size_t onlyIDATLen = 0;
  int idatChunks = 0;

  while (pos + 12 <= size) {
    uint32_t len = be32(p + pos);
    if (len > size - pos - 12) return std::nullopt;
    const unsigned char* type = p + pos + 4;
    const unsigned char* data = p + pos + 8;
    if (libdeflate_crc32(0, type, len + 4) != be32(data + len)) return std::nullopt;
    pos += 12 + static_cast<size_t>(len);
    auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };

    if (!sawIHDR) {
      if (!is("IHDR") || len != 13) return std::nullopt;
      width = be32(data);
      height = be32(data + 4);
      int depth = data[8];
      colorType = data[9];
      // Only 8-bit samples, standard compression and filtering, no interlace.
      if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return std::nullopt;
      if (colorType != 0 && colorType != 2 && colorType != 3 && colorType != 4 && colorType != 6) return std::nullopt;
      if (width == 0 || height == 0) return std::nullopt;
      sawIHDR = true;
      continue;
    }
    if (is("IDAT")) {
      if (idatDone) return std::nullopt;
      sawIDAT = true;
      if (++idatChunks == 1) {
        onlyIDAT = data;
        onlyIDATLen = len;
      } else {
        if (idatChunks == 2) idat.assign(reinterpret_cast<const char*>(onlyIDAT), onlyIDATLen);
        idat.append(reinterpret_cast<const char*>(data), len);
      }
      continue;
    }
    if (sawIDAT) idatDone = true;
    if (is("IEND")) break;
    if (is("PLTE")) {
      if (sawIDAT || len % 3 != 0 || len / 3 > 256 || len == 0) return std::nullopt;
      paletteSize = len / 3;
      for (size_t i = 0; i < paletteSize; ++i) {
        palette[i * 4 + 0] = data[i * 3 + 0];
        palette[i * 4 + 1] = data[i * 3 + 1];
        palette[i * 4 + 2] = data[i * 3 + 2];
        palette[i * 4 + 3] = 255;
      }
      continue;
    }
    if (is("tRNS")) {
      // Transparency for palette images only; a transparent colour key of
      // grey or RGB images is left to libpng.
      if (colorType != 3 || paletteSize == 0 || len > paletteSize || sawIDAT) return std::nullopt;
      for (size_t i = 0; i < len; ++i) palette[i * 4 + 3] = data[i];
      continue;
    }
    // Other critical chunks are not understood here; ancillary ones are
    // ignored, as the libpng path ignores them.
    if ((type[0] & 0x20) == 0) return std::nullopt;
  }
  if (!sawIHDR || !sawIDAT) return std::nullopt;
  if (colorType == 3 && paletteSize == 0) return std::nullopt;

  const size_t channels = colorType == 0 ? 1 : colorType == 2 ? 3 : colorType == 3 ? 1 : colorType == 4 ? 2 : 4;
  const size_t rowBytes = static_cast<size_t>(width) * channels;
  const size_t rawSize = static_cast<size_t>(height) * (rowBytes + 1);

  // The image data is inflated into the end of the pixel buffer and
  // expanded to RGBA from the front: row y of the output ends at 4W(y+1),
  // which never passes the start of raw row y+1 when a pixel has fewer than
  // four bytes. RGBA rows are one filter byte longer than their output, so
  // the buffer holds H bytes more until the end. One buffer for the image,
  // touched once.
  const size_t outSize = static_cast<size_t>(width) * height * 4;
  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgba.resize(std::max(outSize, rawSize));
  uint8_t* base = img.rgba.data();
  uint8_t* raw = base + (img.rgba.size() - rawSize);

  Decompressor dec;
  if (!dec.d) return std::nullopt;
  const void* in = idatChunks == 1 ? static_cast<const void*>(onlyIDAT) : static_cast<const void*>(idat.data());
  size_t inLen = idatChunks == 1 ? onlyIDATLen : idat.size();
  size_t got = 0;
  if (libdeflate_zlib_decompress(dec.d, in, inLen, raw, rawSize, &got) != LIBDEFLATE_SUCCESS || got != rawSize)
    return std::nullopt;

  // Row by row: unfilter into a small buffer (the row above stays in the
  // other one), then expand it into its place. The output of row y never
  // reaches raw rows after y, so the data still to come is intact.
  std::vector<uint8_t> rows(2 * rowBytes);
  uint8_t* cur = rows.data();
  uint8_t* prev = rows.data() + rowBytes;
  bool first = true;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* line = raw + static_cast<size_t>(y) * (rowBytes + 1);
    std::memcpy(cur, line + 1, rowBytes);
    if (!unfilter(line[0], cur, first ? nullptr : prev, rowBytes, channels)) return std::nullopt;
    first = false;
    const uint8_t* row = cur;
    uint8_t* out = base + static_cast<size_t>(y) * width * 4;
    switch (colorType) {
      case 0:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          out[0] = out[1] = out[2] = row[x];
          out[3] = 255;
        }
        break;
      case 2:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          out[0] = row[3 * x];
          out[1] = row[3 * x + 1];
          out[2] = row[3 * x + 2];
          out[3] = 255;
        }
        break;
      case 3:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          if (row[x] >= paletteSize) return std::nullopt;
          std::memcpy(out, &palette[row[x] * 4u], 4);
        }
        break;
      case 4:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
          out[0] = out[1] = out[2] = row[2 * x];
          out[3] = row[2 * x + 1];
        }
        break;
      default:
        std::memcpy(out, row, rowBytes);
        break;
    }
    std::swap(cur, prev);
  }
  img.rgba.resize(outSize);
  return img;
}

bool Available() { return true; }

}  // namespace printer::pngfast

#else

namespace printer::pngfast {
std::optional<Image> Decode(std::string_view) { return std::nullopt; }
bool Available() { return false; }
}  // namespace printer::pngfast

#endif
