// The agent's test page: a framed label with the product name, the printer
// and the time, drawn with a 7 x 13 bitmap font.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/printer/image.h"

namespace printer {

// TestPagePNG renders the test page for a label of widthMM x heightMM that
// names printerLabel, as a PNG file. Errors read "render test page: %v".
base::Result<std::string> TestPagePNG(double widthMM, double heightMM, const std::string& printerLabel);

}  // namespace printer
