// PNG and JPEG decoding (the format is recognised by content) and PNG
// encoding. Windows uses WIC; Linux uses libpng and libjpeg-turbo.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/imaging/image.h"

namespace imaging {

// The largest decoded image we accept, in pixels. A label or receipt image
// is a few megapixels at most; this bounds memory before any pixel is
// decoded.
inline constexpr long long kMaxImagePixels = 40'000'000;

// ImageFormat names the format of an encoded image by its first bytes:
// "png", "jpeg", or "" when it is neither.
std::string_view ImageFormat(std::string_view file);

// DecodeImage decodes a PNG or JPEG file. Other content, images with a zero
// width or height and images above kMaxImagePixels are refused.
base::Result<Image> DecodeImage(std::string_view file);

// EncodePNG encodes an image as an 8-bit RGBA PNG file.
base::Result<std::string> EncodePNG(const Image& image);

}  // namespace imaging
