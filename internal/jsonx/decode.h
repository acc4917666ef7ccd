// Decoding JSON objects into records. Keys match field names without regard
// to case (an exact match is preferred), keys that the record lacks are
// ignored, and when a key occurs more than once the last occurrence wins.
// A null value leaves text, boolean and number fields as they are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/value.h"

namespace jsonx {

struct Field {
  std::string_view key;
  std::function<base::Status(const Value&)> set;
};

// DecodeObject applies each member of the object v to the field whose key
// matches it. v must be an object (or null, which changes nothing).
base::Status DecodeObject(const Value& v, const std::vector<Field>& fields);

// Field builders for the common field types. The error texts name the key.
Field StringField(std::string_view key, std::string* out);
Field BoolField(std::string_view key, bool* out);
Field Int64Field(std::string_view key, int64_t* out);
Field DoubleField(std::string_view key, double* out);
// A list of texts; null sets the list to absent.
Field StringListField(std::string_view key, std::optional<std::vector<std::string>>* out);
// The same two as views of the value's text: with ParseInPlace they point
// into the parsed buffer, otherwise into the value, which must outlive them.
Field TextField(std::string_view key, std::string_view* out);
Field TextListField(std::string_view key, std::optional<std::vector<std::string_view>>* out);
// A field with a hand-written reader; it is not called for null unless
// callNull is set.
Field CustomField(std::string_view key, std::function<base::Status(const Value&)> set, bool callNull = false);

// TypeError is the text used when a value has the wrong JSON type.
base::Error TypeError(std::string_view key, std::string_view want, const Value& got);

}  // namespace jsonx
