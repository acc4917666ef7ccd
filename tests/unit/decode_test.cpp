#include <gtest/gtest.h>

#include "internal/server/decode.h"

namespace {

TEST(DecodeBase64, Forms) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  } cases[] = {
      {"SGVsbG8=", "Hello", true},
      {"SGVsbG8", "Hello", true},  // unpadded
      {"  SGVsbG8=\n", "Hello", true},
      {"data:image/png;base64,SGVsbG8=", "Hello", true},
      {"data:,SGk=", "Hi", true},
      {"SGVs\r\nbG8=", "Hello", true},  // line breaks inside
      {"SGVsbG8=\r\n", "Hello", true},
      {"SGVsbA==", "Hell", true},
      {"SGVsbA", "Hell", true},
      {"", "", true},
      {"data:image/png;base64,", "", true},
      // A "," without "data:" in front is decoded whole.
      {"image/png;base64,SGVsbG8=", "illegal base64 data at input byte 9", false},
      {"SGVsbG8-", "illegal base64 data at input byte 7", false},  // URL-safe alphabet
      {"SGVsbG8_", "illegal base64 data at input byte 7", false},
      {"SGVsb", "illegal base64 data at input byte 4", false},
      {"SGVsbG8=x", "illegal base64 data at input byte 7", false},
      {"SG\nVs\nb", "illegal base64 data at input byte 6", false},
      // Padding that is wrong fails where the unpadded reading fails: at
      // the first "=".
      {"SGVsbA=", "illegal base64 data at input byte 6", false},
      {"SGVsbA=x", "illegal base64 data at input byte 6", false},
      {"SGVsbA=\n=", "Hell", true},
      {"SGVsbG8=\n", "Hello", true},
      {"S=", "illegal base64 data at input byte 1", false},
      {"SGVsbG8gd29ybGQhIQ", "Hello world!!", true},  // past the four-at-a-time loop
      {"SGVsbG8gd29y\nbGQhIQ==", "Hello world!!", true},
  };
  for (const auto& c : cases) {
    auto got = server::decodeBase64(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
}

TEST(DecodeBase64, InPlaceGivesTheSameBytesWhereTheTextWas) {
  std::string body = "{\"data\":\" data:image/png;base64,SGVsbG8gd29y\nbGQ= \"}";
  size_t at = body.find(' ');
  size_t len = body.rfind('"') - at;
  auto got = server::decodeBase64InPlace(body.data() + at, len);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Hello world");
  EXPECT_GE(got->data(), body.data() + at);
  EXPECT_LE(got->data() + got->size(), body.data() + at + len);
  // What lies outside the text is untouched.
  EXPECT_TRUE(body.starts_with(R"({"data":")"));
  EXPECT_TRUE(body.ends_with(R"( "})"));
}

TEST(DecodeHex, BytesAndErrors) {
  EXPECT_EQ(server::decodeHex("1B400a").value(), std::string("\x1b\x40\x0a"));
  EXPECT_EQ(server::decodeHex("").value(), "");
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"1B4", "encoding/hex: odd length hex string"},
      {"1B4G", "encoding/hex: invalid byte: U+0047 'G'"},
      {"1Bz", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad digit is named before the odd length
      {"1B 40", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\x01" "0", 2), "encoding/hex: invalid byte: U+0001"},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
  };
  for (const auto& c : cases) {
    auto got = server::decodeHex(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
}

}  // namespace
