// Label jobs as PostScript: one page per image at the label size, each image
// stretched over the whole page (its aspect ratio is not kept), colours with
// alpha applied as on the GDI path (transparent prints black). PostScript is
// what every CUPS queue takes, through its filters or, on a raw queue, as it
// is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/imaging/image.h"

namespace spooler {

class LabelPostScript {
 public:
  // Sink receives the document piece by piece; returning false stops the
  // writing (the connection failed).
  using Sink = std::function<bool(std::string_view)>;

  // The label side lengths are in tenths of a millimetre.
  LabelPostScript(int widthTenths, int heightTenths, int pages);

  bool WriteHeader(const Sink& sink) const;
  // WritePage writes page index (from 0) with the image on it.
  bool WritePage(int index, const imaging::Image& image, const Sink& sink) const;
  bool WriteTrailer(const Sink& sink) const;

  // The page size in PostScript points (1/72 inch).
  double WidthPoints() const { return widthPt_; }
  double HeightPoints() const { return heightPt_; }

 private:
  double widthPt_;
  double heightPt_;
  int pages_;
};

}  // namespace spooler
