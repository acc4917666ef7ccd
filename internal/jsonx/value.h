// A small JSON document model for request bodies and the settings file.
// Parsing uses RapidJSON (kept inside parse.cpp); decoding into records is
// done with the helpers in decode.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace jsonx {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Out of line: the members hold Value itself, which is incomplete here.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  Type type = Type::Null;
  bool boolean = false;
  // Numbers: isInteger is true for integer literals that fit in 64 bits
  // (signed or unsigned); integer holds them when they fit in int64.
  double number = 0;
  bool isInteger = false;
  bool fitsInt64 = false;
  int64_t integer = 0;
  std::string text;  // String
  // String, when parsed in place (ParseInPlace): the text where it lies in
  // the parsed buffer; text is then empty. str() gives either.
  std::string_view view;
  std::vector<Value> items;  // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in document order

  bool isNull() const { return type == Type::Null; }
  bool isObject() const { return type == Type::Object; }
  bool isString() const { return type == Type::String; }
  bool isArray() const { return type == Type::Array; }
  std::string_view str() const { return view.data() ? view : std::string_view(text); }
};

// TypeName is the name of a value's JSON type for error texts ("string").
std::string_view TypeName(const Value& v);

enum class Trailing {
  Ignore,  // read the first value of the text, ignore what follows it
  Refuse,  // the whole text must be one value (white space may follow)
};

// Parse reads JSON text. An empty text (or white space only) gives the error
// "EOF"; a value cut short gives "unexpected EOF"; other syntax errors name
// the offset and the problem.
base::Result<Value> Parse(std::string_view text, Trailing trailing = Trailing::Ignore);

// ParseInPlace reads JSON text as Parse does (same values, same errors),
// but unescapes strings inside the buffer itself and gives them as views
// (Value::view) into it: a multi-megabyte string is never copied. The
// buffer must outlive the value and the views taken from it.
base::Result<Value> ParseInPlace(std::string& text, Trailing trailing = Trailing::Ignore);

}  // namespace jsonx
