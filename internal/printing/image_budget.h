// Memory for images in flight. A request reserves, before it decodes
// anything, the most memory that its images can take, from one budget for
// the whole process: many large images at once wait for their turn (and
// give up after a while) instead of taking the machine's memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/memory_budget.h"

namespace printing {

// 256 MiB: the largest image we accept (kMaxImagePixels, 160 MB as RGBA)
// fits with room for a few dozen receipts, and it stays a small share of
// the 4-8 GB of a shop PC. What one image needs beyond it (up to about
// 450 MB for the largest image on an installed printer under Windows) is
// let through when nothing else is reserved.
inline constexpr size_t kImageBudgetBytes = size_t{256} << 20;
// How long a request waits for its turn before it is answered busy.
inline constexpr std::chrono::seconds kImageBudgetWait{10};

// ImageBudget is the process's budget for image memory.
base::MemoryBudget& ImageBudget();

// PrintMemory is the most memory, in bytes, that printing an encoded image
// file takes, read from its headers: the decoded image and the decoder's
// own buffers, and, for a network printer (installed false), the ESC/POS
// stream at widthDots. Zero for a file that is refused before any of it
// is taken.
uint64_t PrintMemory(std::string_view file, bool installed, int64_t widthDots);

// LabelPrintMemory is PrintMemory for a network label printer: the
// decoding, and a label stream of streamBytes beside it.
uint64_t LabelPrintMemory(std::string_view file, uint64_t streamBytes);

// reserveImages reserves from ImageBudget, before any file is decoded, the
// memory that printing the files takes, to be held until the job is out;
// after kImageBudgetWait it fails with kImagesBusy (printing.h).
base::Result<base::MemoryBudget::Reservation> reserveImages(const std::vector<std::string_view>& files, bool installed,
                                                            int64_t widthDots);
// reserveLabelImages is reserveImages for a network label printer whose
// labels take up to streamBytes each.
base::Result<base::MemoryBudget::Reservation> reserveLabelImages(const std::vector<std::string_view>& files,
                                                                 uint64_t streamBytes);

}  // namespace printing
