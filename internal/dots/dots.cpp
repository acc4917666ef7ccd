// The 1-bit conversion: luminance on premultiplied colour, the alpha rule,
// and the dithering modes.
#include "internal/dots/dots.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dots {

namespace {

// premul[a][c] is the high byte of a colour component premultiplied by its
// alpha on 16 bits: c16 = c * 0x101, a16 = a * 0x101, c16 * a16 / 0xffff.
// For a = 255 it is c itself.
constexpr std::array<std::array<uint8_t, 256>, 256> makePremul() {
  std::array<std::array<uint8_t, 256>, 256> t{};
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t c = 0; c < 256; ++c) t[a][c] = static_cast<uint8_t>(((c * 0x101u) * (a * 0x101u) / 0xffffu) >> 8);
  return t;
}
constexpr auto kPremul = makePremul();

// weightedSum is 299 R + 587 G + 114 B on the premultiplied high bytes of an
// RGBA pixel: a thousand times its luminance.
inline uint32_t weightedSum(const uint8_t* p) {
  uint32_t a = p[3];
  uint32_t r = p[0], g = p[1], b = p[2];
  if (a != 255) {
    const auto& t = kPremul[a];
    r = t[r];
    g = t[g];
    b = t[b];
  }
  return 299 * r + 587 * g + 114 * b;
}

// A dot is black when its alpha reaches 0x8000 of 0xffff (an 8-bit alpha
// of 0x80 or more) and (299 R + 587 G + 114 B) / 1000 < 128 on the
// premultiplied high bytes, i.e. the weighted sum is below 128000.
inline uint32_t blackBit(const uint8_t* p) {
  return static_cast<uint32_t>(p[3] >= 0x80) & static_cast<uint32_t>(weightedSum(p) < 128000);
}

// kReverse[b] is b with its bit order reversed: the vector test below gives
// the leftmost dot in bit 0, the raster wants it in bit 7.
constexpr std::array<uint8_t, 256> makeReverse() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int k = 0; k < 8; ++k)
      if (b & (1 << k)) r |= 0x80 >> k;
    t[b] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr auto kReverse = makeReverse();

#if defined(__SSE2__)
// darkBits4 tests four opaque pixels at once: bit i is set when pixel i's
// 299 R + 587 G + 114 B is below 128000 (SSE2: 16-bit products summed in
// pairs by madd, all within 32 bits).
inline int darkBits4(const uint8_t* p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_setr_epi16(299, 587, 114, 0, 299, 587, 114, 0);
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights);  // pixels 0, 1
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights);  // pixels 2, 3
  lo = _mm_add_epi32(lo, _mm_srli_epi64(lo, 32));
  hi = _mm_add_epi32(hi, _mm_srli_epi64(hi, 32));
  __m128 sums = _mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
  __m128i dark = _mm_cmplt_epi32(_mm_castps_si128(sums), _mm_set1_epi32(128000));
  return _mm_movemask_ps(_mm_castsi128_ps(dark));
}

// allOpaque tells whether the 8 pixels at p all have alpha 255.
inline bool allOpaque(const uint8_t* p) {
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), colour);
  __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), colour);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, b), _mm_set1_epi8(-1))) == 0xFFFF;
}
#endif

// One raster row from a source row whose pixels are taken one to one.
void packRowDirect(const uint8_t* src, int w, uint8_t* out) {
  int full = w / 8;
  for (int i = 0; i < full; ++i, src += 32) {
#if defined(__SSE2__)
    // Opaque pixels need neither the alpha test nor premultiplication.
    if (allOpaque(src)) {
      out[i] = kReverse[static_cast<unsigned>(darkBits4(src) | (darkBits4(src + 16) << 4))];
      continue;
    }
#endif
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 1) | blackBit(src + 4 * k);
    out[i] = static_cast<uint8_t>(v);
  }
  int rest = w % 8;
  if (rest) {
    uint32_t v = 0;
    for (int k = 0; k < rest; ++k) v = (v << 1) | blackBit(src + 4 * k);
    out[full] = static_cast<uint8_t>(v << (8 - rest));
  }
}

// One raster row through a column map (byte offsets into the source row).
void packRowMapped(const uint8_t* src, const uint32_t* cols, int w, uint8_t* out) {
  int full = w / 8;
  for (int i = 0; i < full; ++i, cols += 8) {
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 1) | blackBit(src + cols[k]);
    out[i] = static_cast<uint8_t>(v);
  }
  int rest = w % 8;
  if (rest) {
    uint32_t v = 0;
    for (int k = 0; k < rest; ++k) v = (v << 1) | blackBit(src + cols[k]);
    out[full] = static_cast<uint8_t>(v << (8 - rest));
  }
}

// luminance is the luminance of a pixel: premultiplied high bytes weighted
// 299/587/114 (division cut toward zero); a pixel below half opacity
// counts as white.
inline int luminance(const uint8_t* p) {
  if (p[3] < 0x80) return 255;
  return static_cast<int>(weightedSum(p) / 1000);
}

// The 8x8 Bayer matrix, built by doubling: each entry m of the smaller
// matrix becomes 4m + 0, 2 (top row) and 3, 1 (bottom row). The dot at
// (x, y) is black when its luminance is below 4m + 2, so a luminance of
// 128 gives half the dots black.
constexpr std::array<std::array<uint8_t, 8>, 8> makeBayer() {
  std::array<std::array<uint8_t, 8>, 8> m{};
  constexpr int kQuadrant[2][2] = {{0, 2}, {3, 1}};
  for (int n = 1; n < 8; n *= 2)
    for (int y = 2 * n - 1; y >= 0; --y)
      for (int x = 2 * n - 1; x >= 0; --x)
        m[y][x] = static_cast<uint8_t>(4 * m[y % n][x % n] + kQuadrant[y / n][x / n]);
  return m;
}
constexpr auto kBayer = makeBayer();

}  // namespace

bool ParseDither(std::string_view name, Dither* out) {
  static constexpr std::pair<std::string_view, Dither> kNames[] = {{"", Dither::Threshold},
                                                                   {"threshold", Dither::Threshold},
                                                                   {"floyd-steinberg", Dither::FloydSteinberg},
                                                                   {"atkinson", Dither::Atkinson},
                                                                   {"bayer", Dither::Bayer}};
  for (const auto& [n, d] : kNames)
    if (n == name) {
      *out = d;
      return true;
    }
  return false;
}

void RowPacker::Begin(int64_t sourceWidth, int64_t width, Dither dither) {
  width_ = width;
  row_ = 0;
  dither_ = dither;
  if (dither != Dither::Threshold) {
    // Two spare entries on each side let the diffusion write past the
    // edges without tests.
    const size_t n = static_cast<size_t>(width) + 4;
    lum_.assign(n, 0);
    err0_.assign(n, 0);
    err1_.assign(n, 0);
    err2_.assign(n, 0);
  }
  cols_.clear();
  if (sourceWidth != width) {
    cols_.resize(static_cast<size_t>(width));
    for (int64_t x = 0; x < width; ++x) cols_[x] = static_cast<uint32_t>((x * sourceWidth / width) * 4);
  }
}

void RowPacker::Pack(const uint8_t* rgba, uint8_t* dst) {
  const int W = static_cast<int>(width_);
  if (dither_ != Dither::Threshold)
    packDithered(rgba, dst);
  else if (cols_.empty())
    packRowDirect(rgba, W, dst);
  else
    packRowMapped(rgba, cols_.data(), W, dst);
  ++row_;
}

void RowPacker::packDithered(const uint8_t* rgba, uint8_t* dst) {
  const int W = static_cast<int>(width_);
  int* lum = lum_.data() + 2;
  for (int x = 0; x < W; ++x) lum[x] = luminance(rgba + (cols_.empty() ? 4u * x : cols_[x]));
  std::fill(dst, dst + BytesPerRow(), 0);
  auto black = [&](int x) { dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7)); };
  switch (dither_) {
    case Dither::Bayer: {
      const auto& row = kBayer[row_ & 7];
      for (int x = 0; x < W; ++x)
        if (lum[x] < row[x & 7] * 4 + 2) black(x);
      break;
    }
    case Dither::FloydSteinberg: {
      // Integer Floyd-Steinberg, left to right on every row: the error e of
      // a dot goes 7/16 to the right, 3/16 down-left, 5/16 down and 1/16
      // down-right, summed in sixteenths and divided (cut toward zero) when
      // it is taken; a dot is white above 128.
      int* below = err0_.data() + 1;  // below[x]: sixteenths for dot x of this row, from the row above
      int right = 0, carry0 = 0, carry1 = 0;
      for (int x = 0; x < W; ++x) {
        int v = std::clamp(lum[x] + (right + below[x]) / 16, 0, 255);
        int out = v > 128 ? 255 : 0;
        if (!out) black(x);
        int e = v - out;
        below[x - 1] = 3 * e + carry0;  // the dot down-left gets 3e plus what it had
        carry0 = 5 * e + carry1;
        carry1 = e;
        right = 7 * e;
      }
      below[W - 1] = carry0;
      break;
    }
    case Dither::Atkinson: {
      // Atkinson: an eighth of the error to two dots on the right, three
      // below and one two rows down; a dot is black below 128.
      int* cur = err0_.data() + 2;
      int* next = err1_.data() + 2;
      int* next2 = err2_.data() + 2;
      for (int x = 0; x < W; ++x) {
        int v = lum[x] + cur[x];
        int out = v < 128 ? 0 : 255;
        if (!out) black(x);
        int e = (v - out) / 8;
        cur[x + 1] += e;
        cur[x + 2] += e;
        next[x - 1] += e;
        next[x] += e;
        next[x + 1] += e;
        next2[x] += e;
      }
      std::swap(err0_, err1_);
      std::swap(err1_, err2_);
      std::fill(err2_.begin(), err2_.end(), 0);
      break;
    }
    case Dither::Threshold:
      break;
  }
}

}  // namespace dots
