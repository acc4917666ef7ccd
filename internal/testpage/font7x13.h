// A fixed-width 7 x 13 bitmap font: every character advances 7 dots; the
// cell is 13 rows high, 11 above the baseline and 2 below. It has glyphs for
// printable ASCII (U+0020 to U+007E); every other character is drawn with a
// replacement glyph (a hollow box).
#pragma once

#include <array>
#include <cstdint>

namespace testpage::font {

inline constexpr int kAdvance = 7;
inline constexpr int kHeight = 13;
inline constexpr int kAscent = 11;
inline constexpr int kDescent = 2;

// One glyph: 13 rows from the top of the cell; in each row bit 6 (0x40) is
// the leftmost of the 7 columns.
using Glyph = std::array<uint8_t, kHeight>;

// GlyphFor returns the glyph of a code point (the replacement glyph for any
// code point outside printable ASCII).
const Glyph& GlyphFor(char32_t cp);
const Glyph& ReplacementGlyph();

}  // namespace testpage::font
