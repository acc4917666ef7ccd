#include <charconv>
#include <cstdint>
#include <string_view>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "internal/jsonx/value.h"

namespace jsonx {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

std::string_view TypeName(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "boolean";
    case Value::Type::Number: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "value";
}

namespace {

// Builds the Value tree from RapidJSON's SAX events.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  static constexpr size_t kMaxDepth = 200;

  Value root;

  bool Null() { return add(Value{}); }
  bool Bool(bool b) {
    Value v;
    v.type = Value::Type::Bool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(int64_t i) {
    Value v;
    v.type = Value::Type::Number;
    v.number = static_cast<double>(i);
    v.isInteger = v.fitsInt64 = true;
    v.integer = i;
    return add(std::move(v));
  }
  bool Uint64(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Int64(static_cast<int64_t>(u));
    Value v;
    v.type = Value::Type::Number;
    v.number = static_cast<double>(u);
    v.isInteger = true;
    return add(std::move(v));
  }
  bool Double(double d) {
    Value v;
    v.type = Value::Type::Number;
    v.number = d;
    return add(std::move(v));
  }
  // Numbers arrive as their text (RapidJSON's own conversion of a zero with
  // a large negative exponent, "0e-283", gives a wrong non-zero value) and
  // are converted here, exactly.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) return Int64(i);
      uint64_t u = 0;
      if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) return Uint64(u);
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to hold reads as zero; too large is an error.
      std::string_view text(s, n);
      size_t e = text.find_first_of("eE");
      bool tiny = e != std::string_view::npos && e + 1 < n && text[e + 1] == '-';
      if (!tiny) {
        numberTooBig = true;
        return false;
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    return Double(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Value v;
    v.type = Value::Type::String;
    if (inPlace)
      v.view = std::string_view(s, n);
    else
      v.text.assign(s, n);
    return add(std::move(v));
  }
  bool StartObject() { return open(Value::Type::Object); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back()->members.emplace_back(std::string(s, n), Value{});
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::Type::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep = false;
  bool numberTooBig = false;
  bool inPlace = false;

 private:
  // slot returns where the next value goes: the root, the last key's value,
  // or a new array item.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->type == Value::Type::Object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool add(Value&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Type t) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    Value* s = slot();
    s->type = t;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
};

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// parse runs the reader over a stream of the text (in place or not) and
// words its errors.
template <unsigned kInPlace, typename Stream>
base::Result<Value> parse(Stream& stream, size_t size, Trailing trailing) {
  Builder builder;
  builder.inPlace = kInPlace != 0;
  rapidjson::Reader reader;
  constexpr unsigned kFirst = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag | kInPlace;
  constexpr unsigned kWhole = rapidjson::kParseNumbersAsStringsFlag | kInPlace;
  rapidjson::ParseResult r = trailing == Trailing::Ignore ? reader.Parse<kFirst>(stream, builder)
                                                          : reader.Parse<kWhole>(stream, builder);
  if (!r) {
    if (builder.tooDeep) return base::Errorf("invalid JSON at offset {}: nesting deeper than {} levels", r.Offset(),
                                             Builder::kMaxDepth);
    if (builder.numberTooBig)
      return base::Errorf("invalid JSON at offset {}: {}", r.Offset(),
                          rapidjson::GetParseError_En(rapidjson::kParseErrorNumberTooBig));
    if (r.Offset() >= size && r.Code() != rapidjson::kParseErrorDocumentRootNotSingular)
      return base::Fail("unexpected EOF");
    return base::Errorf("invalid JSON at offset {}: {}", r.Offset(), rapidjson::GetParseError_En(r.Code()));
  }
  return std::move(builder.root);
}

}  // namespace

base::Result<Value> Parse(std::string_view text, Trailing trailing) {
  if (onlySpace(text)) return base::Fail("EOF");
  rapidjson::MemoryStream stream(text.data(), text.size());
  return parse<0>(stream, text.size(), trailing);
}

base::Result<Value> ParseInPlace(std::string& text, Trailing trailing) {
  if (onlySpace(text)) return base::Fail("EOF");
  // The reader stops at the terminating NUL that std::string keeps after
  // its text, as the memory stream stops at its end.
  rapidjson::InsituStringStream stream(text.data());
  return parse<rapidjson::kParseInsituFlag>(stream, text.size(), trailing);
}

}  // namespace jsonx
