// The fast PNG path of the Linux decoder (see pngfast_linux.cpp). It is
// built in when the build defines TOVRIN_HAVE_LIBDEFLATE and links
// libdeflate; otherwise every PNG goes through libpng.
//
// What it asks of the heap: per file it takes one or two large blocks,
//   - the inflated image data, height x (row bytes + 1): while streaming
//     only up to the maxInflated it is given (kDefaultMaxInflated, 6 MiB);
//     Decode inflates into the end of the image's own pixel buffer;
//   - for a file whose image data is split over several IDAT chunks, those
//     chunks copied into one block (up to the file's size),
// uninitialised (each is written whole before it is read), and frees them
// before it returns. It is fastest when the heap keeps a freed block of
// these sizes for the next file instead of handing it back to the system
// at once: a fresh page costs a fault on first touch, which on some virtual
// machines takes longer than inflating the data that fills it. Keeping
// them (glibc: mmap and trim thresholds above these sizes) is the
// program's choice, made where it starts; without it the results are the
// same, only slower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/imaging/image.h"
#include "internal/imaging/rows.h"

namespace imaging::pngfast {

// Decode gives the image of a well-formed, non-interlaced 8-bit PNG (grey,
// grey + alpha, RGB, RGBA, palette), or nothing for any other file, which
// the caller then decodes with libpng. The caller has checked the
// signature and the size in the header.
std::optional<Image> Decode(std::string_view file);
// Stream decodes such a file into sink, from the rows as they are
// unfiltered, without an RGBA image: image data of up to maxInflated bytes
// is inflated in one call into one buffer, larger data row by row into two
// rows. False: the file is not for this path, and the sink may hold part
// of the image, which the caller drops.
bool Stream(std::string_view file, RowSink& sink, size_t maxInflated);
// Available tells whether the fast path is built in.
bool Available();

}  // namespace imaging::pngfast
