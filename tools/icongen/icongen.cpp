// Draws the tray's three icons (a white printer on a rounded square of the
// state's colour) and writes them as ICO files of six PNG images each, plus a
// C++ source that holds the three files as byte arrays.
//
// Runs on the build host during the build of either platform, so it needs
// nothing beyond the standard library and zlib:
//   icongen <ico-dir> <cpp-file> [--preview <png-dir>]
// --preview also writes every image as <colour>-<size>.png.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Colour {
  uint8_t r, g, b;
};

struct Variant {
  const char* name;      // file name stem
  const char* function;  // accessor in namespace tray
  Colour colour;
};

const Variant kVariants[] = {
    {"blue", "BlueIcon", {0x1D, 0x4E, 0xD8}},
    {"red", "RedIcon", {0xDC, 0x26, 0x26}},
    {"grey", "GreyIcon", {0x64, 0x74, 0x8B}},
};

const int kSizes[] = {16, 32, 48, 64, 128, 256};

const Colour kWhite = {255, 255, 255};

// A filled shape in pixel coordinates: a rectangle with rounded corners, or a
// circle when it is a square whose radius is half its side.
struct Shape {
  double x0, y0, x1, y1, radius;
  bool background;  // drawn in the square's colour rather than white

  bool Contains(double x, double y) const {
    if (x < x0 || x >= x1 || y < y0 || y >= y1) return false;
    double r = radius;
    if (r <= 0) return true;
    double cx = std::clamp(x, x0 + r, x1 - r);
    double cy = std::clamp(y, y0 + r, y1 - r);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
  }
};

// The printer for one icon size, later shapes on top of earlier ones. The
// 16 px printer is laid out pixel by pixel so that it stays legible; the
// larger ones come from a 32-unit grid whose straight edges are snapped to
// whole pixels, with details added as the room allows.
std::vector<Shape> Printer(int size) {
  if (size <= 16) {
    return {
        {4, 2, 12, 5, 0, false},   // paper waiting on top
        {1, 6, 15, 12, 1, false},  // body
        {3, 9, 13, 14, 0, true},   // output slot and the room below it
        {4, 10, 12, 14, 0, false}, // printed sheet
    };
  }
  auto u = [size](double units) { return std::round(units * size / 32.0); };
  double unit = size / 32.0;
  std::vector<Shape> shapes = {
      {u(9), u(4), u(23), u(11), unit * 0.5, false},  // paper waiting on top
      {u(3), u(12), u(29), u(24), unit * 2.5, false}, // body
      {u(7), u(18), u(25), u(29), 0, true},           // output slot and the room below it
      {u(9), u(19), u(23), u(28), unit * 0.5, false}, // printed sheet
  };
  if (size >= 48) {
    double line = std::max(1.0, u(1));
    for (double y : {22.0, 25.0}) shapes.push_back({u(11), u(y), u(21), u(y) + line, 0, true});  // text lines
    double r = unit * 1.25;                                                                      // status light
    shapes.push_back({unit * 25.5 - r, unit * 15 - r, unit * 25.5 + r, unit * 15 + r, r, true});
  }
  return shapes;
}

// Draws one icon as straight-alpha RGBA. Each pixel is sampled on a 16 x 16
// grid: alpha is the share of samples inside the square, the colour the mean
// colour of those samples, so edges are smooth and flat areas keep their
// exact colour.
std::vector<uint8_t> Draw(int size, Colour colour) {
  const Shape square = {0, 0, double(size), double(size), size <= 16 ? 3.5 : size * 0.22, true};
  const std::vector<Shape> printer = Printer(size);
  const int n = 16;
  std::vector<uint8_t> rgba(size_t(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int inside = 0;
      long sum[3] = {0, 0, 0};
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          double x = px + (sx + 0.5) / n, y = py + (sy + 0.5) / n;
          if (!square.Contains(x, y)) continue;
          Colour c = colour;
          for (const Shape& s : printer) {
            if (s.Contains(x, y)) c = s.background ? colour : kWhite;
          }
          ++inside;
          sum[0] += c.r;
          sum[1] += c.g;
          sum[2] += c.b;
        }
      }
      uint8_t* p = &rgba[(size_t(py) * size + px) * 4];
      if (inside == 0) continue;  // fully transparent, colour zero
      for (int i = 0; i < 3; ++i) p[i] = uint8_t((sum[i] + inside / 2) / inside);
      p[3] = uint8_t((inside * 255 + n * n / 2) / (n * n));
    }
  }
  return rgba;
}

void PutU32BE(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutU32BE(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32BE(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// An 8-bit RGBA PNG; each row takes the filter whose output has the
// smallest sum of magnitudes.
std::string EncodePNG(int size, const std::vector<uint8_t>& rgba) {
  const size_t stride = size_t(size) * 4;
  std::string raw;
  std::vector<uint8_t> zero(stride, 0), best, trial(stride);
  for (int y = 0; y < size; ++y) {
    const uint8_t* row = &rgba[y * stride];
    const uint8_t* up = y > 0 ? &rgba[(y - 1) * stride] : zero.data();
    long bestScore = -1;
    int bestFilter = 0;
    for (int f = 0; f < 5; ++f) {
      long score = 0;
      for (size_t i = 0; i < stride; ++i) {
        int a = i >= 4 ? row[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
        int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : Paeth(a, b, c);
        trial[i] = uint8_t(row[i] - pred);
        score += std::abs(int(int8_t(trial[i])));
      }
      if (bestScore < 0 || score < bestScore) {
        bestScore = score;
        bestFilter = f;
        best = trial;
      }
    }
    raw.push_back(char(bestFilter));
    raw.append(best.begin(), best.end());
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), 9) != Z_OK) {
    std::fprintf(stderr, "icongen: compression failed\n");
    std::exit(1);
  }
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutU32BE(header, uint32_t(size));
  PutU32BE(header, uint32_t(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

// An ICO file: the directory, then the images in the order of the entries.
std::string EncodeICO(const std::vector<std::pair<int, std::string>>& images) {
  std::string ico;
  PutLE(ico, 0, 2);  // reserved
  PutLE(ico, 1, 2);  // type: icon
  PutLE(ico, uint32_t(images.size()), 2);
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    PutLE(ico, size >= 256 ? 0 : uint32_t(size), 1);  // width; 0 stands for 256
    PutLE(ico, size >= 256 ? 0 : uint32_t(size), 1);  // height
    PutLE(ico, 0, 1);                                 // no palette
    PutLE(ico, 0, 1);                                 // reserved
    PutLE(ico, 1, 2);                                 // colour planes
    PutLE(ico, 32, 2);                                // bits per pixel
    PutLE(ico, uint32_t(png.size()), 4);
    PutLE(ico, offset, 4);
    offset += uint32_t(png.size());
  }
  for (const auto& image : images) ico += image.second;
  return ico;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "icongen: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--preview")) {
    std::fprintf(stderr, "usage: icongen <ico-dir> <cpp-file> [--preview <png-dir>]\n");
    return 2;
  }
  const std::string icoDir = argv[1], cppPath = argv[2];
  const std::string previewDir = argc == 5 ? argv[4] : "";

  std::string cpp =
      "// Written by tools/icongen during the build; do not edit.\n"
      "#include \"cmd/tray/icons.h\"\n\n"
      "namespace {\n";
  for (const Variant& v : kVariants) {
    std::vector<std::pair<int, std::string>> images;
    for (int size : kSizes) {
      images.emplace_back(size, EncodePNG(size, Draw(size, v.colour)));
      if (!previewDir.empty()) {
        WriteFile(previewDir + "/" + v.name + "-" + std::to_string(size) + ".png", images.back().second);
      }
    }
    const std::string ico = EncodeICO(images);
    WriteFile(icoDir + "/" + v.name + ".ico", ico);

    cpp += std::string("const unsigned char k_") + v.name + "[" + std::to_string(ico.size()) + "] = {";
    for (size_t i = 0; i < ico.size(); ++i) {
      if (i % 20 == 0) cpp += "\n   ";
      cpp += " " + std::to_string(uint8_t(ico[i])) + ",";
    }
    cpp += "\n};\n";
  }
  cpp += "}  // namespace\n\nnamespace tray {\n";
  for (const Variant& v : kVariants) {
    cpp += std::string("std::string_view ") + v.function + "() {\n  return {reinterpret_cast<const char*>(k_" +
           v.name + "), sizeof k_" + v.name + "};\n}\n";
  }
  cpp += "}  // namespace tray\n";
  WriteFile(cppPath, cpp);
  return 0;
}
