#include <gtest/gtest.h>

#include "internal/spooler/labelps.h"

namespace {

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LabelPostScript, OnePageAnImageStretchedOverTheLabel) {
  // 50 x 25 mm is 141.732 x 70.866 points.
  spooler::LabelPostScript doc(500, 250, 2);
  std::string out;
  auto sink = [&](std::string_view piece) {
    out += piece;
    return true;
  };
  imaging::Image a{2, 1, {255, 0, 0, 255, 255, 255, 255, 0}};
  imaging::Image b{1, 2, {0, 0, 255, 128, 10, 20, 30, 255}};
  ASSERT_TRUE(doc.WriteHeader(sink));
  ASSERT_TRUE(doc.WritePage(0, a, sink));
  ASSERT_TRUE(doc.WritePage(1, b, sink));
  ASSERT_TRUE(doc.WriteTrailer(sink));

  EXPECT_TRUE(out.starts_with("%!PS-Adobe-3.0\n")) << out;
  EXPECT_NE(out.find("%%Pages: 2\n"), std::string::npos);
  EXPECT_NE(out.find("<< /PageSize [141.732 70.866] >> setpagedevice\n"), std::string::npos);
  EXPECT_EQ(count(out, "%%Page: "), 2);
  EXPECT_EQ(count(out, "showpage"), 2);
  EXPECT_NE(out.find("%%Page: 2 2\n"), std::string::npos);
  // Every page is scaled to the whole label, whatever the image's shape.
  EXPECT_EQ(count(out, "141.732 70.866 scale\n"), 2);
  EXPECT_NE(out.find("2 1 8 [2 0 0 -1 0 1]"), std::string::npos);
  EXPECT_NE(out.find("1 2 8 [1 0 0 -2 0 2]"), std::string::npos);
  // Transparent prints black, half-transparent blue darker: as on GDI.
  EXPECT_NE(out.find("colorimage\nff0000000000\nrestore\n"), std::string::npos) << out;
  EXPECT_NE(out.find("colorimage\n000080\n0a141e\nrestore\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("%%Trailer\n%%EOF\n"));
}

TEST(LabelPostScript, StopsWhenTheSinkFails) {
  spooler::LabelPostScript doc(500, 250, 1);
  int calls = 0;
  auto sink = [&](std::string_view) { return ++calls < 2; };
  imaging::Image image{1, 3, std::vector<uint8_t>(12, 255)};
  EXPECT_FALSE(doc.WritePage(0, image, sink));
  EXPECT_EQ(calls, 2);
}

}  // namespace
