// Writing JSON text: compact for API replies, two-space indented for the
// settings file. Strings are escaped the HTML-safe way: <, > and & become
// \u003c, \u003e and \u0026 (as do U+2028 and U+2029), invalid UTF-8 becomes
// U+FFFD. The caller decides the order of keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jsonx {

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  Writer& BeginObject() { return open('{'); }
  Writer& EndObject() { return close('}'); }
  Writer& BeginArray() { return open('['); }
  Writer& EndArray() { return close(']'); }
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Int(int64_t i);
  Writer& Null();
  Writer& StringList(const std::vector<std::string>& list);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  Writer& open(char c);
  Writer& close(char c);
  void beforeValue();
  void newline();

  bool indent_;
  bool afterKey_ = false;
  std::string out_;
  std::vector<bool> hasItems_;  // one entry per open container
};

// AppendQuoted appends s as a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace jsonx
