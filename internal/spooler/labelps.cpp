/*
 * Writes a label job as one DSC-commented Level 2 PostScript document through a caller-supplied
 * sink. The constructor converts the label sides to points once. The caller sends WriteHeader,
 * then WritePage for each page, then WriteTrailer. Each page is scaled to the label and streamed
 * as hex RGB rows, with alpha premultiplied. A sink returning false stops the current write, and
 * that method returns false.
 */
#include "internal/spooler/labelps.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/imaging/dib.h"

namespace spooler {

namespace {

// For example, 1000 tenths is 100 mm, which is 100 / 25.4 * 72 ≈ 283.465 points.
double tenthsToPoints(int tenths) { return tenths / 10.0 / 25.4 * 72.0; }

// Hex data lines stay well below the 255 characters that document
// processors expect of a line.
constexpr int kBytesPerLine = 36;

}  // namespace

LabelPostScript::LabelPostScript(int widthTenths, int heightTenths, int pages)
    : widthPt_(tenthsToPoints(widthTenths)), heightPt_(tenthsToPoints(heightTenths)), pages_(pages) {}

bool LabelPostScript::WriteHeader(const Sink& sink) const {
  // %%BoundingBox takes whole points, so it is rounded up (283.465 becomes 284); the HiRes and
  // media lines keep three decimals. %%Pages states pages_, which is correct only if the caller
  // writes that many pages.
  return sink(fmt::format(
      "%!PS-Adobe-3.0\n"
      "%%Creator: Tovrin Print Agent\n"
      "%%Title: Tovrin Label\n"
      "%%LanguageLevel: 2\n"
      "%%DocumentData: Clean7Bit\n"
      "%%Pages: {0}\n"
      "%%BoundingBox: 0 0 {3} {4}\n"
      "%%HiResBoundingBox: 0 0 {1:.3f} {2:.3f}\n"
      "%%DocumentMedia: Label {1:.3f} {2:.3f} 0 () ()\n"
      "%%EndComments\n"
      "%%BeginSetup\n"
      "<< /PageSize [{1:.3f} {2:.3f}] >> setpagedevice\n"
      "%%EndSetup\n",
      pages_, widthPt_, heightPt_, std::ceil(widthPt_), std::ceil(heightPt_)));
}

// DSC page numbers count from 1, so index 0 becomes "%%Page: 1 1". The string /row holds one image
// row of width*3 RGB bytes. readhexstring refills it on each call.
bool LabelPostScript::WritePage(int index, const imaging::Image& image, const Sink& sink) const {
  // The image matrix maps the unit square, scaled to the page, onto the
  // image with its first row at the top.
  if (!sink(fmt::format("%%Page: {0} {0}\n"
                        "save\n"
                        "{1:.3f} {2:.3f} scale\n"
                        "/row {3} string def\n"
                        "{4} {5} 8 [{4} 0 0 -{5} 0 {5}] {{currentfile row readhexstring pop}} false 3 colorimage\n",
                        index + 1, widthPt_, heightPt_, static_cast<long long>(image.width) * 3, image.width,
                        image.height)))
    return false;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string chunk;
  const size_t rowBytes = static_cast<size_t>(image.width) * 3;
  // Reserves two hex characters per byte, one newline per 36 bytes, and a little slack.
  chunk.reserve(rowBytes * 2 + rowBytes / kBytesPerLine + 2);
  for (int y = 0; y < image.height; ++y) {
    chunk.clear();
    int onLine = 0;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* px = image.Pixel(x, y);
      for (int c = 0; c < 3; ++c) {
        uint8_t v = imaging::premultiply(px[c], px[3]);
        chunk += kHex[v >> 4];
        chunk += kHex[v & 15];
        // Counts bytes, not characters, so a full line is 72 hex characters.
        if (++onLine == kBytesPerLine) {
          chunk += '\n';
          onLine = 0;
        }
      }
    }
    // A 10-pixel row is 30 bytes: one 60-character line plus this newline, sent as one sink call.
    if (onLine) chunk += '\n';
    if (!sink(chunk)) return false;
  }
  // restore undoes the save, including the scale, before showpage.
  return sink("restore\nshowpage\n");
}

bool LabelPostScript::WriteTrailer(const Sink& sink) const { return sink("%%Trailer\n%%EOF\n"); }

}  // namespace spooler
