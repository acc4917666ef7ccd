#include <gtest/gtest.h>

#include <cmath>

#include "internal/jsonx/decode.h"
#include "internal/jsonx/writer.h"

namespace {

TEST(JsonParse, ErrorsAndTrailingText) {
  struct Case {
    std::string text;
    jsonx::Trailing trailing;
    std::string error;  // "" when it parses
  } cases[] = {
      {"", jsonx::Trailing::Ignore, "EOF"},
      {" \r\n\t", jsonx::Trailing::Ignore, "EOF"},
      {"{\"a\": 1", jsonx::Trailing::Ignore, "unexpected EOF"},
      {"{\"a\": 1} trailing", jsonx::Trailing::Ignore, ""},
      {"{\"a\": 1} {\"b\": 2}", jsonx::Trailing::Ignore, ""},
      {"{\"a\": 1}  \n", jsonx::Trailing::Refuse, ""},
      {"{\"a\": 1} x", jsonx::Trailing::Refuse, "invalid JSON at offset 9: The document root must not be followed by other values."},
      {"{a: 1}", jsonx::Trailing::Ignore, "invalid JSON at offset 1: Missing a name for object member."},
      {std::string(300, '[') + std::string(300, ']'), jsonx::Trailing::Ignore,
       "invalid JSON at offset 201: nesting deeper than 200 levels"},
  };
  for (const auto& c : cases) {
    auto v = jsonx::Parse(c.text, c.trailing);
    // Parsing in place reads the same and words errors the same.
    std::string buffer = c.text;
    auto inPlace = jsonx::ParseInPlace(buffer, c.trailing);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().message();
      EXPECT_TRUE(inPlace) << c.text << ": " << inPlace.error().message();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
      ASSERT_FALSE(inPlace) << c.text;
      EXPECT_EQ(inPlace.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, InPlaceStringsViewTheBuffer) {
  std::string body = "{\"Data\": \"a\\\"b\\u00e9\\n\", \"images\": [\"x\", null, \"\\/y\"], \"n\": 5, \"s\": \"\"} trailing";
  auto v = jsonx::ParseInPlace(body);
  ASSERT_TRUE(v) << v.error().message();
  std::string_view data;
  std::optional<std::vector<std::string_view>> images;
  int64_t n = 0;
  std::string s = "unset";
  ASSERT_TRUE(jsonx::DecodeObject(*v, {jsonx::TextField("data", &data), jsonx::TextListField("images", &images),
                                       jsonx::Int64Field("n", &n), jsonx::StringField("s", &s)}));
  EXPECT_EQ(data, "a\"b\xc3\xa9\n");
  EXPECT_TRUE(data.data() > body.data() && data.data() < body.data() + body.size());
  EXPECT_EQ(*images, (std::vector<std::string_view>{"x", "", "/y"}));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "");
  // A type error reads as it does after an ordinary parse.
  std::string wrong = "{\"data\": 5}";
  auto w = jsonx::ParseInPlace(wrong);
  ASSERT_TRUE(w);
  auto status = jsonx::DecodeObject(*w, {jsonx::TextField("data", &data)});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "json: field \"data\" must be a string, not number");
}

struct Record {
  std::string printer;
  int64_t width = 7;
  double mm = 0;
  bool flag = true;
  std::optional<std::vector<std::string>> list;
};

base::Status decode(const std::string& text, Record& r) {
  auto v = jsonx::Parse(text);
  if (!v) return base::Fail(v.error());
  return jsonx::DecodeObject(*v, {jsonx::StringField("printer", &r.printer), jsonx::Int64Field("width", &r.width),
                                  jsonx::DoubleField("width_mm", &r.mm), jsonx::BoolField("flag", &r.flag),
                                  jsonx::StringListField("list", &r.list)});
}

TEST(JsonDecode, KeysMatchWithoutCaseLastWinsUnknownIgnored) {
  Record r;
  ASSERT_TRUE(decode(R"({"PRINTER": "a", "printer": "b", "Printer": "c", "other": {"x": [1]}, "width_MM": 2.5})", r));
  EXPECT_EQ(r.printer, "c");
  EXPECT_EQ(r.mm, 2.5);
  Record n;
  ASSERT_TRUE(decode(R"({"printer": null, "width": null, "flag": null, "list": null})", n));
  EXPECT_EQ(n.printer, "");
  EXPECT_EQ(n.width, 7);
  EXPECT_TRUE(n.flag);
  EXPECT_FALSE(n.list.has_value());
}

// Numbers read exactly, zeros with large negative exponents included.
TEST(JsonParse, NumbersReadExactly) {
  struct Case {
    const char* text;
    double number;
    bool integer;
  } cases[] = {
      {"0e-283", 0, false},          {"-0.0e-300", -0.0, false},  {"0e-200", 0, false},
      {"1e-400", 0, false},          {"50.05", 50.05, false},     {"0.1", 0.1, false},
      {"2.2250738585072014e-308", 2.2250738585072014e-308, false},
      {"-12", -12, true},            {"18446744073709551615", 18446744073709551615.0, true},
      {"18446744073709551616", 18446744073709551616.0, false},     {"1e2", 100, false},
  };
  for (const auto& c : cases) {
    auto v = jsonx::Parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->number, c.number) << c.text;
    EXPECT_EQ(std::signbit(v->number), std::signbit(c.number)) << c.text;
    EXPECT_EQ(v->isInteger, c.integer) << c.text;
  }
  auto huge = jsonx::Parse("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message().ends_with("Number too big to be stored in double.")) << huge.error().message();
  EXPECT_FALSE(jsonx::Parse("[01]"));
  EXPECT_FALSE(jsonx::Parse("[1.]"));
}

TEST(JsonDecode, NumbersAndTypeErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"width": 9007199254740993})", ""},
      {R"({"width": -5})", ""},
      {R"({"width": 3.7})", "json: field \"width\" must be an integer in the 64-bit range"},
      {R"({"width": 1e2})", "json: field \"width\" must be an integer in the 64-bit range"},
      {R"({"width": 9223372036854775808})", "json: field \"width\" must be an integer in the 64-bit range"},
      {R"({"width": "5"})", "json: field \"width\" must be an integer, not string"},
      {R"({"printer": 5})", "json: field \"printer\" must be a string, not number"},
      {R"({"flag": 1})", "json: field \"flag\" must be a boolean, not number"},
      {R"({"list": ["a", 2]})", "json: field \"list\" must be an array of strings, not number"},
      {R"([])", "json: expected an object, not array"},
  };
  for (const auto& c : cases) {
    Record r;
    auto s = decode(c.text, r);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().message(), c.error) << c.text;
    }
  }
  Record big;
  ASSERT_TRUE(decode(R"({"width": 9007199254740993})", big));
  EXPECT_EQ(big.width, 9007199254740993LL);
}

TEST(JsonWriter, CompactIndentedAndEscaping) {
  jsonx::Writer compact;
  compact.BeginObject().Key("a").StringList({}).Key("b").BeginObject().EndObject().Key("c").Int(-1).EndObject();
  EXPECT_EQ(compact.text(), R"({"a":[],"b":{},"c":-1})");

  jsonx::Writer indented(true);
  indented.BeginObject().Key("list").StringList({"x", "y"}).Key("t").Bool(true).EndObject();
  EXPECT_EQ(indented.text(), "{\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"t\": true\n}");

  std::string out;
  static const char kRaw[] = "<a&b>\"\\\x01\b\f\n\r\t\x7f \xe2\x80\xa8 \xff \xc3\xa9";
  jsonx::AppendQuoted(out, std::string(kRaw, sizeof kRaw - 1));
  EXPECT_EQ(out, "\"\\u003ca\\u0026b\\u003e\\\"\\\\\\u0001\\b\\f\\n\\r\\t\x7f \\u2028 \\ufffd \xc3\xa9\"");
}

}  // namespace
