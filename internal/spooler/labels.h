// Steps that label-image jobs share on every platform: decoding all images
// before the printer is touched, and the label size in tenths of a
// millimetre.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imaging/image.h"

namespace spooler {

// The largest label side: the driver's paper fields are 16-bit tenths of a
// millimetre.
inline constexpr int kMaxLabelTenths = 32767;

// decodeLabelImages decodes every file in order; the first failure ends with
// "image %d: decode failed: %v". After each image it logs
// "<logContext>: image %d decoded (%s, %dx%d)".
base::Result<std::vector<imaging::Image>> decodeLabelImages(const std::vector<std::string>& files, std::string_view logContext);

// labelTenths is a label side in tenths of a millimetre, cut toward zero.
int labelTenths(double mm);

// checkLabelSize refuses a label that the paper fields can't hold, instead
// of letting the size wrap around to a nonsense value.
base::Status checkLabelSize(double widthMM, double heightMM);

}  // namespace spooler
