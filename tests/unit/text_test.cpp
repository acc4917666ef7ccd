#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace {

TEST(Quote, EscapesLikeGoStyleQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Kitchen", "\"Kitchen\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\x07\x08\x0c\x0b", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x80\x94 \xe2\x86\x92\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(base::ListText({}), "[]");
  EXPECT_EQ(base::ListText({"a"}), "[a]");
  EXPECT_EQ(base::ListText({"Zebra", "Office Jet"}), "[Zebra Office Jet]");
}

TEST(TrimSpace, AsciiAndUnicodeSpace) {
  EXPECT_EQ(base::TrimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(base::TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_EQ(base::TrimSpace("\xff "), "\xff");
}

TEST(EqualFold, SimpleCaseFolding) {
  EXPECT_TRUE(base::EqualFold("HTTP://LOCALHOST:3000", "http://localhost:3000"));
  EXPECT_TRUE(base::EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(base::EqualFold("http://localhost:3000/", "http://localhost:3000"));
  EXPECT_FALSE(base::EqualFold("a", "b"));
}

}  // namespace
