// The print path that the image routes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/netprinter/netprint.h"
#include "internal/printer/printer.h"

namespace server {

// printImages prints encoded image files on a resolved target: for a
// network printer as ESC/POS rasters at receiptWidthDots sent in one
// connection, for an installed printer as one label job at the label size.
// dither applies to network printers only: installed printers get the
// images as they are.
base::Status printImages(const std::string& requested, const printer::Target& target, int64_t receiptWidthDots,
                         double widthMM, double heightMM, const std::vector<std::string_view>& imageFiles,
                         const config::Config& settings, escpos::Dither dither = escpos::Dither::Threshold);

}  // namespace server
