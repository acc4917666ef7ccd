// The agent's test page: a framed label with the product name, the printer
// and the time, drawn with a 7 x 13 bitmap font.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/imaging/image.h"

namespace testpage {

// TestPagePNG renders the test page for a label of widthMM x heightMM that
// names printerLabel, as a PNG file. Errors read "render test page: %v".
base::Result<std::string> TestPagePNG(double widthMM, double heightMM, const std::string& printerLabel);

// RenderTestPage draws the page at 8 dots per millimetre (at least 120 x 80
// dots) with the current local time.
imaging::Image RenderTestPage(const std::string& printerLabel, double widthMM, double heightMM);

// TestPageLines gives the five text lines; TestPageLinesAt uses a given
// local time instead of the clock.
std::vector<std::string> TestPageLines(const std::string& printerLabel);
std::vector<std::string> TestPageLinesAt(const std::string& printerLabel, const std::tm& local);

// truncate keeps a text of at most n bytes; a longer one becomes its first
// n - 1 bytes followed by "…".
std::string truncate(std::string_view s, size_t n);

// testPageCanvas is the canvas size in dots for a label size in millimetres.
struct CanvasSize {
  int width = 0, height = 0;
};
CanvasSize testPageCanvas(double widthMM, double heightMM);

}  // namespace testpage
