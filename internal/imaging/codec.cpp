#include "internal/imaging/codec.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/imaging/codec_internal.h"
#include "internal/imaging/rows.h"

namespace imaging {

std::string_view ImageFormat(std::string_view file) {
  static constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8);
  if (file.substr(0, kPNG.size()) == kPNG) return "png";
  // Every JPEG starts with an SOI marker followed by the next marker.
  if (file.size() >= 3 && static_cast<unsigned char>(file[0]) == 0xFF && static_cast<unsigned char>(file[1]) == 0xD8 &&
      static_cast<unsigned char>(file[2]) == 0xFF)
    return "jpeg";
  return "";
}

namespace codec {

base::Error UnknownFormat() { return base::Error("image: unknown format"); }

base::Status checkSize(long long width, long long height) {
  if (width <= 0 || height <= 0) return base::Errorf("image has no pixels ({}x{})", width, height);
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels)
    return base::Errorf("image too large: {}x{} pixels (at most {} pixels)", width, height, kMaxImagePixels);
  return {};
}

namespace {

unsigned at8(std::string_view file, size_t i) { return static_cast<unsigned char>(file[i]); }
uint64_t be16(std::string_view file, size_t i) { return (at8(file, i) << 8) | at8(file, i + 1); }
uint64_t be32(std::string_view file, size_t i) { return (be16(file, i) << 16) | be16(file, i + 2); }
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

void announcePNG(std::string_view file, Announced* a) {
  // The IHDR chunk comes first: signature (8), length (4), "IHDR" (4),
  // width (4), height (4), depth, colour type, compression, filter,
  // interlace.
  if (file.size() < 24 || file.substr(12, 4) != "IHDR") return;
  a->format = "png";
  a->width = static_cast<long long>(be32(file, 16));
  a->height = static_cast<long long>(be32(file, 20));
  if (file.size() < 29) return;
  const unsigned depth = at8(file, 24), colour = at8(file, 25);
  const unsigned channels = colour == 0 || colour == 3 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
  if (channels && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16))
    a->bitsPerPixel = static_cast<int>(channels * depth);
  a->interlaced = at8(file, 28) != 0;
  // The image data present: every IDAT chunk's bytes, as far as the file
  // holds them.
  for (size_t pos = 8; pos + 8 <= file.size();) {
    const uint64_t len = be32(file, pos);
    const std::string_view type = file.substr(pos + 4, 4);
    if (type == "IDAT") a->dataBytes += std::min<uint64_t>(len, file.size() - pos - 8);
    if (type == "IEND" || len > file.size() - pos - 8) break;
    pos += 12 + static_cast<size_t>(len);
  }
}

void announceJPEG(std::string_view file, Announced* a) {
  a->format = "jpeg";
  size_t at = 2;  // past the SOI marker
  int hmax = 0, vmax = 0;
  struct Component {
    int h, v;
  };
  std::vector<Component> comps;
  while (at + 4 <= file.size() && at8(file, at) == 0xFF) {
    const unsigned marker = at8(file, at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9) break;  // end of image
    const size_t length = be16(file, at + 2);
    if (length < 2) break;
    // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC). The
    // first one counts.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && a->frame < 0 && at + 9 <= file.size()) {
      a->frame = static_cast<int>(marker - 0xC0);
      a->height = static_cast<long long>(be16(file, at + 5));
      a->width = static_cast<long long>(be16(file, at + 7));
      const size_t n = at + 10 <= file.size() ? at8(file, at + 9) : 0;
      if (n > 0 && length == 8 + 3 * n && at + 10 + 3 * n <= file.size()) {
        for (size_t i = 0; i < n; ++i) {
          const int f = static_cast<int>(at8(file, at + 11 + 3 * i));
          comps.push_back({f >> 4, f & 15});
          hmax = std::max(hmax, f >> 4);
          vmax = std::max(vmax, f & 15);
        }
      }
      a->components = static_cast<int>(comps.size());
    }
    if (marker == 0xDA) {  // start of scan: the image data follows its header
      if (at + 5 <= file.size() && at8(file, at + 4) < comps.size()) a->buffered = true;
      if (at + 2 + length <= file.size()) {
        a->sawData = true;
        a->dataBytes = file.size() - (at + 2 + length);
      }
      break;
    }
    at += 2 + length;
  }
  if (a->width <= 0 || a->height <= 0 || comps.empty()) return;
  for (const auto& c : comps)
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return;
  // libjpeg's sizes: a component's samples, rounded up to whole blocks;
  // a whole-image coefficient buffer holds them rounded up to whole MCUs.
  uint64_t fewest = UINT64_MAX;
  for (const auto& c : comps) {
    const uint64_t bw = ceilDiv(ceilDiv(static_cast<uint64_t>(a->width) * c.h, hmax), 8);
    const uint64_t bh = ceilDiv(ceilDiv(static_cast<uint64_t>(a->height) * c.v, vmax), 8);
    a->blocks += bw * bh;
    a->coefficientBytes += ceilDiv(bw, c.h) * c.h * ceilDiv(bh, c.v) * c.v * 64 * 2;
    fewest = std::min(fewest, bw * bh);
  }
  a->fewestBlocks = fewest;
  if (a->frame == 2 || a->frame == 10) a->buffered = true;  // progressive
}

}  // namespace

Announced announce(std::string_view file) {
  Announced a;
  std::string_view format = ImageFormat(file);
  if (format == "png") announcePNG(file, &a);
  if (format == "jpeg") announceJPEG(file, &a);
  return a;
}

base::Status checkData(const Announced& a) {
  if (a.format == "png") {
    // No deflate stream yields more than 1032 bytes a byte (a match of 258
    // bytes in two one-bit codes), and the rows need at least their pixels'
    // bits. A file without image data is the decoder's to word.
    if (a.bitsPerPixel == 0 || a.dataBytes == 0) return {};
    const uint64_t need = static_cast<uint64_t>(a.width) * static_cast<uint64_t>(a.height) * a.bitsPerPixel / 8;
    if (need > 1032 * a.dataBytes) return base::Fail("png: Not enough image data");
    return {};
  }
  if (a.format == "jpeg" && a.sawData && a.blocks > 0) {
    // With Huffman coding every block takes at least one bit (the code of
    // its DC difference): in a sequential scan every block of every
    // component is coded; a progressive file opens with a DC scan, which
    // takes at least the component with the fewest blocks. Arithmetic
    // coding has no such floor.
    uint64_t bits = 0;
    if (a.frame == 0 || a.frame == 1) bits = a.blocks;
    if (a.frame == 2) bits = a.fewestBlocks;
    if (ceilDiv(bits, 8) > a.dataBytes) return base::Fail("jpeg: Premature end of JPEG file");
  }
  return {};
}

base::Status precheck(std::string_view file) {
  const Announced a = announce(file);
  // A zero side is the decoder's to refuse (an invalid header, or for a
  // JPEG a height that a later marker gives).
  if (a.format.empty() || a.width == 0 || a.height == 0) return {};
  if (auto s = checkSize(a.width, a.height); !s) return s;
  return checkData(a);
}

base::Status checkEncodable(int width, int height, size_t bytes) {
  if (auto s = checkSize(width, height); !s) return s;
  if (bytes != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return base::Errorf("image buffer holds {} bytes, not {}x{}x4", bytes, width, height);
  return {};
}

base::Status streamWhole(std::string_view file, RowSink& sink) {
  auto image = DecodeImage(file);
  if (!image) return base::Fail(image.error());
  sink.Start(image->width, image->height);
  for (int64_t y; (y = sink.NextRow()) >= 0 && y < image->height;) sink.Put(image->Pixel(0, static_cast<int>(y)));
  sink.Finish();
  return {};
}

}  // namespace codec

}  // namespace imaging
