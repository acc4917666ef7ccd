#include "internal/jsonx/decode.h"

#include "internal/base/text.h"

namespace jsonx {

base::Error TypeError(std::string_view key, std::string_view want, const Value& got) {
  return base::Error(fmt::format("json: field {} must be {}, not {}", base::Quote(key), want, TypeName(got)));
}

base::Status DecodeObject(const Value& v, const std::vector<Field>& fields) {
  if (v.isNull()) return {};
  if (!v.isObject()) return base::Errorf("json: expected an object, not {}", TypeName(v));
  for (const auto& [key, value] : v.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (base::EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (auto s = match->set(value); !s) return s;
  }
  return {};
}

Field StringField(std::string_view key, std::string* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) return {};
            if (!v.isString()) return base::Fail(TypeError(key, "a string", v));
            *out = std::string(v.str());
            return {};
          }};
}

Field BoolField(std::string_view key, bool* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) return {};
            if (v.type != Value::Type::Bool) return base::Fail(TypeError(key, "a boolean", v));
            *out = v.boolean;
            return {};
          }};
}

Field Int64Field(std::string_view key, int64_t* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) return {};
            if (v.type != Value::Type::Number) return base::Fail(TypeError(key, "an integer", v));
            if (!v.isInteger || !v.fitsInt64)
              return base::Errorf("json: field {} must be an integer in the 64-bit range", base::Quote(key));
            *out = v.integer;
            return {};
          }};
}

Field DoubleField(std::string_view key, double* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) return {};
            if (v.type != Value::Type::Number) return base::Fail(TypeError(key, "a number", v));
            *out = v.number;
            return {};
          }};
}

namespace {

// listField reads an array of strings (null items read as empty strings) as
// T, a vector of owned strings or of views into the parsed document.
template <typename T>
Field listField(std::string_view key, std::optional<std::vector<T>>* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) {
              out->reset();
              return {};
            }
            if (!v.isArray()) return base::Fail(TypeError(key, "an array of strings", v));
            std::vector<T> list;
            list.reserve(v.items.size());
            for (const Value& item : v.items) {
              if (item.isNull()) {
                list.emplace_back();
                continue;
              }
              if (!item.isString()) return base::Fail(TypeError(key, "an array of strings", item));
              list.emplace_back(item.str());
            }
            *out = std::move(list);
            return {};
          }};
}

}  // namespace

Field StringListField(std::string_view key, std::optional<std::vector<std::string>>* out) {
  return listField(key, out);
}

Field TextField(std::string_view key, std::string_view* out) {
  return {key, [key, out](const Value& v) -> base::Status {
            if (v.isNull()) return {};
            if (!v.isString()) return base::Fail(TypeError(key, "a string", v));
            *out = v.str();
            return {};
          }};
}

Field TextListField(std::string_view key, std::optional<std::vector<std::string_view>>* out) {
  return listField(key, out);
}

Field CustomField(std::string_view key, std::function<base::Status(const Value&)> set, bool callNull) {
  return {key, [set = std::move(set), callNull](const Value& v) -> base::Status {
            if (v.isNull() && !callNull) return {};
            return set(v);
          }};
}

}  // namespace jsonx
