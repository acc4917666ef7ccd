#include "internal/printer/codec.h"

#include "internal/printer/codec_internal.h"
#include "internal/printer/netprint.h"
#include "internal/printer/raster_stream.h"

namespace printer {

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

base::Status precheck(std::string_view file) {
  // The IHDR chunk comes first: signature (8), length (4), "IHDR" (4),
  // width (4), height (4), all big-endian.
  if (ImageFormat(file) != "png" || file.size() < 24 || file.substr(12, 4) != "IHDR") return {};
  auto be32 = [&](size_t at) {
    auto b = [&](size_t i) { return static_cast<unsigned long long>(static_cast<unsigned char>(file[at + i])); };
    return static_cast<long long>((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
  };
  long long w = be32(16), h = be32(20);
  // A zero side is the decoder's to refuse (an invalid header).
  if (w == 0 || h == 0) return {};
  return checkSize(w, h);
}

base::Status checkEncodable(int width, int height, size_t bytes) {
  if (auto s = checkSize(width, height); !s) return s;
  if (bytes != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    return base::Errorf("image buffer holds {} bytes, not {}x{}x4", bytes, width, height);
  return {};
}

base::Status appendWholeImage(std::string_view file, int64_t widthDots, std::string* out, Dither dither) {
  auto image = DecodeImage(file);
  if (!image) return base::Fail(image.error());
  out->append(ImageToESCPOS(*image, widthDots, dither));
  return {};
}

}  // namespace codec

base::Status AppendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, Dither dither) {
  return codec::appendImageESCPOS(file, widthDots, out, codec::StreamOptions{.dither = dither}, nullptr);
}

}  // namespace printer
