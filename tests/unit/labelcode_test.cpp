// Labels in each language, read back by small decoders written from the
// makers' manuals (not from the encoder): the ZPL II guide's ^GF with its
// run-length letters, the EPL2 guide's GW (a set bit is white), the TSPL
// manual's BITMAP (a set bit is white) and the CPCL manual's CG. One table of
// images and label sizes, each printed in all four languages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/escpos/escpos.h"
#include "internal/imaging/codec.h"
#include "internal/labelcode/labelcode.h"

namespace {

using labelcode::Language;
using Pixel = std::array<uint8_t, 4>;
using Bitmap = std::vector<std::vector<bool>>;  // [row][column], true for black

// One label as a decoder read it: every column of the bitmap's bytes,
// padding included, and the width in dots that the stream declares (-1
// where the language declares none in dots).
struct Decoded {
  int64_t width = -1;
  Bitmap black;
};

// Reader walks a stream: numbers, expected texts, raw bytes.
struct Reader {
  std::string_view s;
  size_t at = 0;

  bool done() const { return at >= s.size(); }
  // expect stops the reading (done) at the first text that is not there.
  void expect(std::string_view text) {
    if (s.substr(at, text.size()) == text) {
      at += text.size();
      return;
    }
    ADD_FAILURE() << "want " << testing::PrintToString(std::string(text)) << " at " << at << ", have "
                  << testing::PrintToString(std::string(s.substr(at, 40)));
    at = s.size();
  }
  bool take(std::string_view text) {
    if (s.substr(at, text.size()) != text) return false;
    at += text.size();
    return true;
  }
  int64_t number() {
    int64_t n = 0;
    size_t from = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) n = n * 10 + (s[at++] - '0');
    EXPECT_GT(at, from) << "a number at " << from;
    return n;
  }
  std::string_view bytes(size_t n) {
    EXPECT_LE(at + n, s.size());
    n = std::min(n, s.size() - at);
    auto out = s.substr(at, n);
    at += n;
    return out;
  }
  std::string_view until(std::string_view end) {
    size_t to = s.find(end, at);
    EXPECT_NE(to, std::string_view::npos) << "no " << end;
    if (to == std::string_view::npos) to = s.size();
    auto out = s.substr(at, to - at);
    at = to;
    return out;
  }
};

// rowsOf unpacks rows of bytes, the high bit leftmost; white1 says a set
// bit is white.
void putRows(std::string_view data, int64_t bytesPerRow, int64_t firstRow, bool white1, Bitmap& out) {
  for (size_t i = 0; i < data.size(); ++i) {
    const auto y = static_cast<size_t>(firstRow + static_cast<int64_t>(i) / bytesPerRow);
    if (out.size() <= y) out.resize(y + 1, std::vector<bool>(static_cast<size_t>(bytesPerRow) * 8));
    const auto x0 = static_cast<size_t>(static_cast<int64_t>(i) % bytesPerRow) * 8;
    for (int k = 0; k < 8; ++k) out[y][x0 + k] = (((static_cast<uint8_t>(data[i]) >> (7 - k)) & 1) != 0) != white1;
  }
}

// ZPL II guide, ^GF with a = A: hex digits two a byte; a digit after
// G..Y (1..19) and g..z (20..400, added up) stands for that many; ',' fills
// the row with 0, ':' repeats the row before. Line breaks are ignored. The
// '!' fill is read differently by different readers, so a stream must not
// use it.
std::string inflateZPL(std::string_view data, int64_t bytesPerRow) {
  std::string nibbles, row;
  const auto perRow = static_cast<size_t>(2 * bytesPerRow);
  std::string previous;
  int64_t count = 0;
  auto endRow = [&] {
    EXPECT_EQ(row.size(), perRow);
    nibbles += row;
    previous = row;
    row.clear();
  };
  for (char c : data) {
    if (c == '\n' || c == '\r') continue;
    if (c >= 'G' && c <= 'Y') {
      count += c - 'G' + 1;
    } else if (c >= 'g' && c <= 'z') {
      count += 20 * (c - 'g' + 1);
    } else if (c == ',') {
      row.append(perRow - row.size(), '0');
      endRow();
    } else if (c == ':') {
      EXPECT_FALSE(previous.empty()) << "':' without a row before it";
      row = previous;
      endRow();
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        ADD_FAILURE() << "bad ZPL data character " << c;
        return {};
      }
      row.append(static_cast<size_t>(count ? count : 1), c);
      count = 0;
      if (row.size() == perRow) endRow();
    }
  }
  EXPECT_TRUE(row.empty());
  std::string bytes;
  for (size_t i = 0; i + 1 < nibbles.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(nibbles.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<Decoded> decodeZPL(std::string_view stream) {
  std::vector<Decoded> labels;
  Reader r{stream};
  while (!r.done()) {
    Decoded d;
    r.expect("^XA\n^PW");
    d.width = r.number();
    r.expect("\n^LL");
    const int64_t height = r.number();
    r.expect("\n^LH0,0\n");
    while (r.take("^FO0,")) {
      const int64_t y = r.number();
      r.expect("^GFA,");
      const int64_t b = r.number();
      r.expect(",");
      const int64_t c = r.number();
      r.expect(",");
      const int64_t perRow = r.number();
      r.expect(",");
      EXPECT_EQ(b, c);
      EXPECT_LE(c, 99999);
      EXPECT_EQ(y, static_cast<int64_t>(d.black.size()));
      std::string bytes = inflateZPL(r.until("^FS"), perRow);
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), c);
      putRows(bytes, perRow, y, false, d.black);
      r.expect("^FS\n");
    }
    r.expect("^XZ\n");
    EXPECT_EQ(static_cast<int64_t>(d.black.size()), height);
    labels.push_back(std::move(d));
  }
  return labels;
}

// EPL2 guide: N clears the image buffer, q sets the label width in dots,
// GW x,y,bytes a row,rows, then the raw bytes (a set bit is white), P1
// prints one.
std::vector<Decoded> decodeEPL(std::string_view stream) {
  std::vector<Decoded> labels;
  Reader r{stream};
  while (!r.done()) {
    Decoded d;
    r.expect("\nN\nq");
    d.width = r.number();
    r.expect("\nGW0,0,");
    const int64_t perRow = r.number();
    r.expect(",");
    const int64_t rows = r.number();
    r.expect(",");
    putRows(r.bytes(static_cast<size_t>(perRow * rows)), perRow, 0, true, d.black);
    r.expect("\nP1\n");
    labels.push_back(std::move(d));
  }
  return labels;
}

// TSPL manual: SIZE in mm, CLS, BITMAP x,y,bytes a row,rows,mode then the
// raw bytes (a set bit is white), PRINT sets,copies.
std::vector<Decoded> decodeTSPL(std::string_view stream) {
  std::vector<Decoded> labels;
  Reader r{stream};
  while (!r.done()) {
    Decoded d;
    r.expect("SIZE ");
    r.until("\r\n");
    r.expect("\r\nCLS\r\nBITMAP 0,0,");
    const int64_t perRow = r.number();
    r.expect(",");
    const int64_t rows = r.number();
    r.expect(",0,");
    putRows(r.bytes(static_cast<size_t>(perRow * rows)), perRow, 0, true, d.black);
    r.expect("\r\nPRINT 1,1\r\n");
    labels.push_back(std::move(d));
  }
  return labels;
}

// CPCL manual: "! offset hres vres height qty", PAGE-WIDTH, CG bytes a
// row, rows, x, y, then the raw bytes (a set bit is black), FORM, PRINT.
std::vector<Decoded> decodeCPCL(std::string_view stream) {
  std::vector<Decoded> labels;
  Reader r{stream};
  while (!r.done()) {
    Decoded d;
    r.expect("! 0 200 200 ");
    const int64_t height = r.number();
    r.expect(" 1\r\nPAGE-WIDTH ");
    d.width = r.number();
    r.expect("\r\nCG ");
    const int64_t perRow = r.number();
    r.expect(" ");
    const int64_t rows = r.number();
    r.expect(" 0 0 ");
    EXPECT_EQ(rows, height);
    putRows(r.bytes(static_cast<size_t>(perRow * rows)), perRow, 0, false, d.black);
    r.expect("\r\nFORM\r\nPRINT\r\n");
    labels.push_back(std::move(d));
  }
  return labels;
}

const struct {
  Language language;
  const char* name;
  std::vector<Decoded> (*decode)(std::string_view);
} kEncoders[] = {
    {Language::ZPL, "ZPL", decodeZPL},
    {Language::EPL, "EPL", decodeEPL},
    {Language::TSPL, "TSPL", decodeTSPL},
    {Language::CPCL, "CPCL", decodeCPCL},
};

imaging::Image makeImage(int w, int h, const std::function<Pixel(int, int)>& at) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Pixel p = at(x, y);
      std::copy(p.begin(), p.end(), img.Pixel(x, y));
    }
  return img;
}

// The plain rule, for pixels far from its edges: black when at least half
// opaque and dark once the alpha is taken in (transparent is white).
bool plainBlack(const uint8_t* p) {
  if (p[3] < 128) return false;
  const int lum = (299 * p[0] + 587 * p[1] + 114 * p[2]) * p[3] / 255 / 1000;
  return lum < 128;
}

// stretched is what a label of W x H dots shows of an image by the plain
// rule: dot (x, y) samples pixel (x * iw / W, y * ih / H).
Bitmap stretched(const imaging::Image& img, int64_t W, int64_t H) {
  Bitmap out(static_cast<size_t>(H), std::vector<bool>(static_cast<size_t>(W)));
  for (int64_t y = 0; y < H; ++y)
    for (int64_t x = 0; x < W; ++x)
      out[y][x] = plainBlack(img.Pixel(static_cast<int>(x * img.width / W), static_cast<int>(y * img.height / H)));
  return out;
}

// escposBits is the ESC/POS raster of the image at its own width: the same
// dithering, row for row, as a label of the image's size.
Bitmap escposBits(const imaging::Image& img, escpos::Dither dither) {
  std::string s = escpos::ImageToESCPOS(img, img.width, dither);
  const int64_t perRow = (img.width + 7) / 8;
  Bitmap raw;
  putRows(std::string_view(s).substr(10, static_cast<size_t>(perRow * img.height)), perRow, 0, false, raw);
  for (auto& row : raw) row.resize(static_cast<size_t>(img.width));
  return raw;
}

// A label's dots (the padding cut off, after checking it is white).
Bitmap visible(const Decoded& d, int64_t width) {
  Bitmap out;
  for (const auto& row : d.black) {
    EXPECT_EQ(static_cast<int64_t>(row.size()), (width + 7) / 8 * 8);
    for (size_t x = static_cast<size_t>(width); x < row.size(); ++x) EXPECT_FALSE(row[x]) << "padding at " << x;
    out.emplace_back(row.begin(), row.begin() + std::min<int64_t>(width, static_cast<int64_t>(row.size())));
  }
  return out;
}

TEST(Labels, EachLanguageDecodesToTheImage) {
  const Pixel black{0, 0, 0, 255}, white{255, 255, 255, 255}, red{255, 0, 0, 255};
  // Photo-like: a smooth ramp of greys with a little noise of its own.
  auto photo = makeImage(203, 102, [](int x, int y) {
    auto v = static_cast<uint8_t>((x * 255 / 202 + (x * 7 + y * 13) % 23) & 0xFF);
    return Pixel{v, v, static_cast<uint8_t>(255 - v), 255};
  });
  const struct Case {
    const char* what;
    imaging::Image image;
    double widthMM, heightMM;
    int64_t dpi;
    escpos::Dither dither;
    int64_t width, height;  // the label in dots
    int images;             // labels in one stream
  } cases[] = {
      {"black and white squares, stretched up, 203 dpi",
       makeImage(10, 6, [&](int x, int y) { return ((x / 2 + y / 2) % 2) ? black : white; }), 50, 25, 203,
       escpos::Dither::Threshold, 400, 200, 1},
      {"a width that is not a multiple of 8, 300 dpi",
       makeImage(7, 5, [&](int x, int y) { return (x == y || x == 6) ? black : white; }), 25.4, 10, 300,
       escpos::Dither::Threshold, 300, 118, 1},
      {"alpha: transparent black is white, half-opaque black and red are black",
       makeImage(4, 1,
                 [&](int x, int) {
                   return x == 0   ? Pixel{0, 0, 0, 0}
                          : x == 1 ? Pixel{0, 0, 0, 200}
                          : x == 2 ? red
                                   : Pixel{255, 255, 255, 200};
                 }),
       10, 2, 203, escpos::Dither::Threshold, 80, 16, 1},
      {"several images, shrunk",
       makeImage(900, 300, [&](int x, int y) { return (x / 50 + y / 50) % 2 ? black : white; }), 30, 15, 203,
       escpos::Dither::Threshold, 240, 120, 3},
      {"a label larger than one graphic field (4 x 6 in)",
       makeImage(3, 3, [&](int x, int y) { return x == y ? black : white; }), 101.6, 152.4, 203,
       escpos::Dither::Threshold, 812, 1218, 1},
      {"dithered photo, Floyd-Steinberg, 203 dpi", photo, 25.4, 12.76, 203, escpos::Dither::FloydSteinberg, 203, 102,
       2},
      {"dithered photo, Atkinson", photo, 25.4, 12.76, 203, escpos::Dither::Atkinson, 203, 102, 1},
      {"dithered photo, Bayer", photo, 25.4, 12.76, 203, escpos::Dither::Bayer, 203, 102, 1},
  };
  for (const auto& c : cases) {
    auto png = imaging::EncodePNG(c.image);
    ASSERT_TRUE(png) << c.what;
    const Bitmap want =
        c.dither == escpos::Dither::Threshold ? stretched(c.image, c.width, c.height) : escposBits(c.image, c.dither);
    for (const auto& lang : kEncoders) {
      SCOPED_TRACE(std::string(c.what) + " in " + lang.name);
      const labelcode::Label label{lang.language, c.widthMM, c.heightMM, c.dpi, c.dither};
      auto size = labelcode::SizeOf(label);
      ASSERT_TRUE(size);
      ASSERT_EQ(size->width, c.width);
      ASSERT_EQ(size->height, c.height);
      std::string stream = "kept";
      for (int i = 0; i < c.images; ++i) ASSERT_TRUE(labelcode::AppendLabel(*png, label, &stream));
      ASSERT_EQ(stream.substr(0, 4), "kept");
      EXPECT_LE(stream.size() - 4, c.images * labelcode::StreamBound(label, *size));
      auto labels = lang.decode(std::string_view(stream).substr(4));
      ASSERT_EQ(static_cast<int>(labels.size()), c.images);
      for (const auto& d : labels) {
        if (d.width != -1) {
          EXPECT_EQ(d.width, c.width);
        }
        EXPECT_TRUE(visible(d, c.width) == want);
      }
    }
  }
}

TEST(Labels, SizesAndErrors) {
  EXPECT_EQ(labelcode::Dots(50, 203), 400);  // 399.6
  EXPECT_EQ(labelcode::Dots(25, 203), 200);  // 199.8
  EXPECT_EQ(labelcode::Dots(50, 300), 591);  // 590.55
  const labelcode::Label tooLarge{Language::ZPL, 2000, 50, 600, {}};
  auto size = labelcode::SizeOf(tooLarge);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), "label size: 2000x50 mm at 600 dpi is more than 32000 dots on a side");
  EXPECT_FALSE(labelcode::SizeOf({Language::EPL, 1e300, 1e300, 203, {}}));
  EXPECT_FALSE(labelcode::SizeOf({Language::EPL, 0, 25, 203, {}}));

  // A broken file leaves the stream as it was, with the decoder's error.
  std::string stream = "kept";
  EXPECT_FALSE(labelcode::AppendLabel("not an image", {Language::TSPL, 50, 25, 203, {}}, &stream));
  EXPECT_EQ(stream, "kept");
}

}  // namespace
