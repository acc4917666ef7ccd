// A fast path for the PNG files that receipts are made of: 8-bit grey, grey
// with alpha, RGB, RGBA and palette images without interlacing. The whole
// image data is inflated in one call (libdeflate), then unfiltered and
// expanded to RGBA. Anything else, and any file that is not perfectly
// well-formed, is left to libpng, which also words the errors.
#include "internal/imaging/pngfast.h"

#ifdef TOVRIN_HAVE_LIBDEFLATE

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace imaging::pngfast {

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

// unfilterBytes undoes one row's filter in place, a byte at a time; prev
// is the row above (unfiltered), or null for the first row.
bool unfilterBytes(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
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

#if defined(__SSE2__)
// Whole pixels of 3 or 4 bytes in the low lanes of a register: the filters
// of RGB and RGBA rows carry from one pixel to the next, so they run a
// pixel at a time, all channels at once.
template <size_t Bpp>
inline __m128i loadPixel(const uint8_t* p, const uint8_t* end) {
  // Four bytes whenever the row has them: a load of exactly three would be
  // put together from smaller loads. The extra byte is never stored.
  uint32_t v = 0;
  if (Bpp == 4 || p + 4 <= end)
    std::memcpy(&v, p, 4);
  else
    std::memcpy(&v, p, 3);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}
template <size_t Bpp>
inline void storePixel(uint8_t* p, __m128i v) {
  auto bits = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  if constexpr (Bpp == 4) {
    std::memcpy(p, &bits, 4);
  } else {
    auto low = static_cast<uint16_t>(bits);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<uint8_t>(bits >> 16);
  }
}

// unfilterPixels undoes Sub, Average or Paeth on a row below another one
// (prev), a pixel at a time.
template <size_t Bpp>
void unfilterPixels(int type, uint8_t* row, const uint8_t* prev, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // the pixel to the left, done
  switch (type) {
    case 1:  // Sub
      for (size_t i = 0; i < n; i += Bpp) {
        a = _mm_add_epi8(loadPixel<Bpp>(row + i, row + n), a);
        storePixel<Bpp>(row + i, a);
      }
      return;
    case 3: {  // Average: floor((a + b) / 2), from the rounded-up mean
      const __m128i one = _mm_set1_epi8(1);
      for (size_t i = 0; i < n; i += Bpp) {
        __m128i b = loadPixel<Bpp>(prev + i, prev + n);
        __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(loadPixel<Bpp>(row + i, row + n), mean);
        storePixel<Bpp>(row + i, a);
      }
      return;
    }
    case 4: {  // Paeth, in 16-bit lanes
      __m128i c = zero;  // the pixel above-left
      __m128i a16 = zero;
      for (size_t i = 0; i < n; i += Bpp) {
        __m128i b = _mm_unpacklo_epi8(loadPixel<Bpp>(prev + i, prev + n), zero);
        __m128i toA = _mm_sub_epi16(b, c);     // p - a
        __m128i toB = _mm_sub_epi16(a16, c);   // p - b
        __m128i toC = _mm_add_epi16(toA, toB);  // p - c
        __m128i pa = _mm_max_epi16(toA, _mm_sub_epi16(zero, toA));
        __m128i pb = _mm_max_epi16(toB, _mm_sub_epi16(zero, toB));
        __m128i pc = _mm_max_epi16(toC, _mm_sub_epi16(zero, toC));
        __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        __m128i takeC = _mm_cmpgt_epi16(pb, pc);
        __m128i bc = _mm_or_si128(_mm_andnot_si128(takeC, b), _mm_and_si128(takeC, c));
        __m128i pred = _mm_or_si128(_mm_andnot_si128(notA, a16), _mm_and_si128(notA, bc));
        __m128i x = _mm_add_epi8(loadPixel<Bpp>(row + i, row + n), _mm_packus_epi16(pred, zero));
        storePixel<Bpp>(row + i, x);
        a16 = _mm_unpacklo_epi8(x, zero);
        c = b;
      }
      return;
    }
  }
}
#endif

// unfilter undoes one row's filter in place; prev is the row above
// (unfiltered), or null for the first row.
bool unfilter(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  if (type < 0 || type > 4) return false;
  if (type == 0) return true;
#if defined(__SSE2__)
  if (type == 2 && prev) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
    return true;
  }
  if (prev && (type == 1 || type == 3 || type == 4)) {
    if (bpp == 4) return unfilterPixels<4>(type, row, prev, n), true;
    if (bpp == 3) return unfilterPixels<3>(type, row, prev, n), true;
  }
#endif
  return unfilterBytes(type, row, prev, n, bpp);
}

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};


// Image data goes in blocks left uninitialised (each is written whole before
// it is read), from the heap: the large blocks that pngfast.h lists, which
// are fastest when the heap keeps them for the next file.
std::unique_ptr<uint8_t[]> dataBlock(size_t size) { return std::make_unique_for_overwrite<uint8_t[]>(size); }

// The chunks of a file that the fast path can take.
struct Layout {
  uint32_t width = 0, height = 0;
  int colorType = -1;
  std::array<uint8_t, 256 * 4> palette{};  // RGBA
  size_t paletteSize = 0;
  // The image data: the IDAT chunks where they lie; join() makes them one
  // block (the one chunk's bytes, or all of them copied together).
  std::vector<std::pair<const unsigned char*, size_t>> chunks;
  const unsigned char* idat = nullptr;
  size_t idatLen = 0;
  std::unique_ptr<uint8_t[]> joined;

  void join() {
    if (chunks.size() == 1) {
      idat = chunks[0].first;
      idatLen = chunks[0].second;
      return;
    }
    idatLen = 0;
    for (const auto& chunk : chunks) idatLen += chunk.second;
    joined = dataBlock(idatLen);
    size_t at = 0;
    for (const auto& [data, len] : chunks) {
      std::memcpy(joined.get() + at, data, len);
      at += len;
    }
    idat = joined.get();
  }

  size_t channels() const {
    return colorType == 0 ? 1 : colorType == 2 ? 3 : colorType == 3 ? 1 : colorType == 4 ? 2 : 4;
  }
  size_t rowBytes() const { return static_cast<size_t>(width) * channels(); }
  size_t rawSize() const { return static_cast<size_t>(height) * (rowBytes() + 1); }
};

bool scan(std::string_view file, Layout& l) {
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const size_t size = file.size();
  size_t pos = 8;  // past the signature, which the caller has checked
  bool sawIHDR = false, sawIDAT = false, idatDone = false;

  while (pos + 12 <= size) {
    uint32_t len = be32(p + pos);
    if (len > size - pos - 12) return false;
    const unsigned char* type = p + pos + 4;
    const unsigned char* data = p + pos + 8;
    if (libdeflate_crc32(0, type, len + 4) != be32(data + len)) return false;
    pos += 12 + static_cast<size_t>(len);
    auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };

    if (!sawIHDR) {
      if (!is("IHDR") || len != 13) return false;
      l.width = be32(data);
      l.height = be32(data + 4);
      int depth = data[8];
      l.colorType = data[9];
      // Only 8-bit samples, standard compression and filtering, no interlace.
      if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return false;
      int ct = l.colorType;
      if (ct != 0 && ct != 2 && ct != 3 && ct != 4 && ct != 6) return false;
      if (l.width == 0 || l.height == 0) return false;
      sawIHDR = true;
      continue;
    }
    if (is("IDAT")) {
      if (idatDone) return false;
      sawIDAT = true;
      l.chunks.emplace_back(data, len);
      continue;
    }
    if (sawIDAT) idatDone = true;
    if (is("IEND")) break;
    if (is("PLTE")) {
      if (sawIDAT || len % 3 != 0 || len / 3 > 256 || len == 0) return false;
      l.paletteSize = len / 3;
      for (size_t i = 0; i < l.paletteSize; ++i) {
        l.palette[i * 4 + 0] = data[i * 3 + 0];
        l.palette[i * 4 + 1] = data[i * 3 + 1];
        l.palette[i * 4 + 2] = data[i * 3 + 2];
        l.palette[i * 4 + 3] = 255;
      }
      continue;
    }
    if (is("tRNS")) {
      // Transparency for palette images only; a transparent colour key of
      // grey or RGB images is left to libpng.
      if (l.colorType != 3 || l.paletteSize == 0 || len > l.paletteSize || sawIDAT) return false;
      for (size_t i = 0; i < len; ++i) l.palette[i * 4 + 3] = data[i];
      continue;
    }
    // Other critical chunks are not understood here; ancillary ones are
    // ignored, as the libpng path ignores them.
    if ((type[0] & 0x20) == 0) return false;
  }
  if (!sawIHDR || !sawIDAT) return false;
  if (l.colorType == 3 && l.paletteSize == 0) return false;
  return true;
}

bool inflate(Layout& l, uint8_t* raw) {
  l.join();
  Decompressor dec;
  if (!dec.d) return false;
  size_t got = 0;
  return libdeflate_zlib_decompress(dec.d, l.idat, l.idatLen, raw, l.rawSize(), &got) == LIBDEFLATE_SUCCESS &&
         got == l.rawSize();
}

// expand writes one unfiltered row as RGBA; false for a palette index
// past the palette.
bool expand(const Layout& l, const uint8_t* row, uint8_t* out) {
  const uint32_t width = l.width;
  switch (l.colorType) {
    case 0:
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        out[0] = out[1] = out[2] = row[x];
        out[3] = 255;
      }
      return true;
    case 2: {
      // Four bytes at a time, the fourth replaced by the opacity; the last
      // pixel has only its own three.
      uint32_t x = 0;
      if constexpr (std::endian::native == std::endian::little)
        for (; x + 1 < width; ++x, out += 4) {
          uint32_t v;
          std::memcpy(&v, row + 3 * x, 4);
          v = (v & 0x00FFFFFFu) | 0xFF000000u;
          std::memcpy(out, &v, 4);
        }
      for (; x < width; ++x, out += 4) {
        out[0] = row[3 * x];
        out[1] = row[3 * x + 1];
        out[2] = row[3 * x + 2];
        out[3] = 255;
      }
      return true;
    }
    case 3:
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        if (row[x] >= l.paletteSize) return false;
        std::memcpy(out, &l.palette[row[x] * 4u], 4);
      }
      return true;
    case 4:
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        out[0] = out[1] = out[2] = row[2 * x];
        out[3] = row[2 * x + 1];
      }
      return true;
    default:
      std::memcpy(out, row, l.rowBytes());
      return true;
  }
}


// RowInflater hands out the filtered rows of the image data one at a time,
// inflating the IDAT chunks where they lie (zlib): no buffer beyond two rows.
class RowInflater {
 public:
  explicit RowInflater(const Layout& l) : l_(l) {
    ok_ = inflateInit(&z_) == Z_OK;
  }
  ~RowInflater() {
    if (ok_) inflateEnd(&z_);
  }
  RowInflater(const RowInflater&) = delete;
  RowInflater& operator=(const RowInflater&) = delete;

  // Next fills n bytes; false when the data ends early or is damaged.
  bool Next(uint8_t* out, size_t n) {
    if (!ok_) return false;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      int rc = step();
      if (rc == Z_STREAM_END) return z_.avail_out == 0;
      if (rc != Z_OK) return false;
    }
    return true;
  }
  // Ended tells whether the data ends right after the last row, with its
  // checksum, as the one-call inflate requires.
  bool Ended() {
    uint8_t extra;
    z_.next_out = &extra;
    z_.avail_out = 1;
    for (;;) {
      int rc = step();
      if (rc == Z_STREAM_END) return z_.avail_out == 1;
      if (rc != Z_OK || z_.avail_out == 0) return false;
    }
  }

 private:
  // step inflates what the input holds, taking the next chunk when the
  // input is used up; Z_BUF_ERROR when the chunks end before the data.
  int step() {
    int rc = ::inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) return rc;
    if (z_.avail_in == 0 && z_.avail_out > 0) {
      if (chunk_ == l_.chunks.size()) return Z_BUF_ERROR;
      z_.next_in = const_cast<unsigned char*>(l_.chunks[chunk_].first);
      z_.avail_in = static_cast<uInt>(l_.chunks[chunk_].second);
      ++chunk_;
    }
    return Z_OK;
  }

  const Layout& l_;
  z_stream z_{};
  size_t chunk_ = 0;
  bool ok_ = false;
};

}  // namespace

std::optional<Image> Decode(std::string_view file) {
  Layout l;
  if (!scan(file, l)) return std::nullopt;
  const size_t rowBytes = l.rowBytes(), rawSize = l.rawSize(), channels = l.channels();
  const uint32_t width = l.width, height = l.height;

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
  if (!inflate(l, raw)) return std::nullopt;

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
    if (!expand(l, cur, base + static_cast<size_t>(y) * width * 4)) return std::nullopt;
    std::swap(cur, prev);
  }
  img.rgba.resize(outSize);
  return img;
}

bool Stream(std::string_view file, RowSink& sink, size_t maxInflated) {
  Layout l;
  if (!scan(file, l)) return false;
  if (l.width > 0x7fffffffu || l.height > 0x7fffffffu) return false;
  sink.Start(static_cast<int>(l.width), static_cast<int>(l.height));
  int64_t want = sink.NextRow();
  const size_t rowBytes = l.rowBytes(), channels = l.channels();
  std::vector<uint8_t> rgba(static_cast<size_t>(l.width) * 4);
  if (l.rawSize() <= maxInflated) {
    // Small enough to inflate in one call (libdeflate, the fastest): the
    // filtered rows are then unfiltered in place.
    auto raw = dataBlock(l.rawSize());
    if (!inflate(l, raw.get())) return false;
    const uint8_t* prev = nullptr;
    for (uint32_t y = 0; y < l.height; ++y) {
      uint8_t* line = raw.get() + static_cast<size_t>(y) * (rowBytes + 1);
      if (!unfilter(line[0], line + 1, prev, rowBytes, channels)) return false;
      prev = line + 1;
      if (y != want) continue;
      if (!expand(l, line + 1, rgba.data())) return false;
      sink.Put(rgba.data());
      want = sink.NextRow();
    }
  } else {
    // Larger: inflated row by row into two row buffers.
    RowInflater rows(l);
    std::vector<uint8_t> buffers(2 * (rowBytes + 1));
    uint8_t* cur = buffers.data();
    uint8_t* prev = nullptr;
    for (uint32_t y = 0; y < l.height; ++y) {
      if (!rows.Next(cur, rowBytes + 1)) return false;
      if (!unfilter(cur[0], cur + 1, prev ? prev + 1 : nullptr, rowBytes, channels)) return false;
      if (y == want) {
        if (!expand(l, cur + 1, rgba.data())) return false;
        sink.Put(rgba.data());
        want = sink.NextRow();
      }
      prev = cur;
      cur = cur == buffers.data() ? buffers.data() + rowBytes + 1 : buffers.data();
    }
    if (!rows.Ended()) return false;
  }
  sink.Finish();
  return true;
}

bool Available() { return true; }

}  // namespace imaging::pngfast

#else

namespace imaging::pngfast {
std::optional<Image> Decode(std::string_view) { return std::nullopt; }
bool Stream(std::string_view, RowSink&, size_t) { return false; }
bool Available() { return false; }
}  // namespace imaging::pngfast

#endif
