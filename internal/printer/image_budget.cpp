#include "internal/printer/image_budget.h"

#include <algorithm>

#include "internal/printer/codec.h"
#include "internal/printer/codec_internal.h"
#include "internal/printer/escpos_internal.h"

namespace printer {

base::MemoryBudget& ImageBudget() {
  static base::MemoryBudget budget(kImageBudgetBytes);
  return budget;
}

uint64_t PrintMemory(std::string_view file, bool installed, int64_t widthDots) {
  const codec::Announced a = codec::announce(file);
  if (a.format.empty() || a.width <= 0 || a.height <= 0 || !codec::precheck(file)) return 0;
  const auto w = static_cast<uint64_t>(a.width), h = static_cast<uint64_t>(a.height);
  // The RGBA image, which every path but the rows may take (and the rows
  // fall back to it), with a row pointer or a filter byte a row.
  uint64_t bytes = w * h * 4 + h * 8;
  // Rows as the file stores them (at most 8 bytes a pixel) and as RGBA, a
  // few of each; the image data copied together; inflate's or libjpeg's
  // tables.
  bytes += 4 * (w * 8 + 1) + 2 * w * 4 + file.size() + (64 << 10);
  if (a.format == "jpeg") {
    // libjpeg keeps a band of MCU rows per component, or every coefficient
    // of a file with several scans.
    bytes += a.buffered ? a.coefficientBytes : w * 16 * 3 * static_cast<uint64_t>(std::max(a.components, 1)) * 2;
  }
  bytes += codec::platformHeldBytes(a, installed);
  if (!installed) {
    auto size = escpos::rasterSize(static_cast<int>(a.width), static_cast<int>(a.height), widthDots);
    bytes += static_cast<uint64_t>(escpos::streamLength(size));
  }
  return bytes;
}

}  // namespace printer
