// An encoded image file decoded row by row into a consumer of rows, without
// a full-size RGBA image where the platform decoder allows it. What the
// consumer makes of the rows (a receipt raster, say) is its own business:
// the decoders only see the rows it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace imaging {

// RowSink takes an image's rows from top to bottom. A decoder calls Start
// with the size, then, as it decodes, hands over each row that NextRow
// names (passing over the others), and Finish once the file has been read
// to its end without an error. A decoder that gives up part way calls Drop
// instead, and the next one starts over with Start; Drop also comes without
// a Start, and when the file is refused altogether.
//
// The calls are per row, never per pixel.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Start is told the image's size (both at least 1) and says how many rows
  // it will ask for (at most height; a decoder that can read any row
  // chooses between reading bands and single rows by it).
  virtual int64_t Start(int width, int height) = 0;
  // NextRow is the source row needed next, or -1 when every needed row is
  // there. It only grows.
  virtual int64_t NextRow() const = 0;
  // Put takes the row that NextRow names: width pixels of 8-bit RGBA with
  // straight (not premultiplied) alpha. The pointer is good for the call.
  virtual void Put(const uint8_t* rgba) = 0;
  // Finish: every needed row is there, and the rest of the file decoded.
  virtual void Finish() = 0;
  // Drop undoes whatever came since Start.
  virtual void Drop() = 0;
};

// Which way a file went, for tests and benchmarks.
enum class Route { Fast, Rows, Whole };

// The default for StreamOptions::maxInflated.
inline constexpr size_t kDefaultMaxInflated = 6 * 1024 * 1024;

struct StreamOptions {
  // The fast PNG path inflates image data of up to this many bytes in one
  // call into one buffer (the fastest inflate, by far on data with long
  // runs); larger data is inflated row by row (zlib), so that a large image
  // holds no buffer of its size.
  size_t maxInflated = kDefaultMaxInflated;
  bool fast = true;  // allow the fast PNG path
  bool rows = true;  // allow the row-by-row paths
};

// StreamRows decodes a PNG or JPEG file into sink: by the fast PNG path,
// else by the platform decoder's rows, else (interlaced files, and every
// file a row path gives up on) from DecodeImage's whole image. The rows are
// the same, bit for bit, whichever way is taken, and so are the errors,
// which are DecodeImage's. On an error the sink has been dropped. taken
// (optional) gets the way the file went.
base::Status StreamRows(std::string_view file, RowSink& sink, const StreamOptions& opt = {}, Route* taken = nullptr);

}  // namespace imaging
