#include "internal/server/decode.h"

#include <array>
#include <cstdint>
#include <string>

#include "internal/base/text.h"

namespace server {

namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> base64Table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kBase64 = base64Table();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

base::Error corrupt(size_t offset) { return base::Error(fmt::format("illegal base64 data at input byte {}", offset)); }

// decodeInPlace decodes the standard alphabet into the text's own bytes
// (the output never overtakes the input) and returns the decoded length.
// The result is that of decoding the padded form and, when that fails,
// the unpadded form: the two agree but where padding is concerned. Text
// that ends inside a quantum is an error padded and accepted unpadded; a
// text whose padding is wrong fails unpadded at its first "=". Offsets in
// errors count from the start of the text, line breaks included.
base::Result<size_t> decodeInPlace(char* text, size_t n) {
  auto* s = reinterpret_cast<unsigned char*>(text);
  size_t si = 0, w = 0;
  // Whole quanta without line breaks or padding, four symbols at a time.
  while (n - si >= 4) {
    uint32_t a = kBase64[s[si]], b = kBase64[s[si + 1]], c = kBase64[s[si + 2]], d = kBase64[s[si + 3]];
    if ((a | b | c | d) & 0x80) break;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    s[w] = static_cast<unsigned char>(v >> 16);
    s[w + 1] = static_cast<unsigned char>(v >> 8);
    s[w + 2] = static_cast<unsigned char>(v);
    w += 3;
    si += 4;
  }
  // The rest, one symbol at a time.
  size_t firstPad = std::string::npos;
  auto padError = [&]() -> base::Result<size_t> { return base::Fail(corrupt(firstPad)); };
  while (si < n) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return w;
        if (j == 1) return base::Fail(corrupt(si - j));
        // Complete only in the unpadded form.
        len = j;
        end = true;
        break;
      }
      unsigned char in = s[si++];
      uint8_t value = kBase64[in];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (isLineBreak(static_cast<char>(in))) {
        --j;
        continue;
      }
      if (in != '=') return base::Fail(corrupt(si - 1));
      // Padding: the end of the data, when it is well-formed. The unpadded
      // form fails at this "=" in any case.
      firstPad = si - 1;
      if (j < 2) return base::Fail(corrupt(si - 1));
      if (j == 2) {
        while (si < n && isLineBreak(static_cast<char>(s[si]))) ++si;
        if (si == n) return padError();
        if (s[si] != '=') return padError();
        ++si;
      }
      while (si < n && isLineBreak(static_cast<char>(s[si]))) ++si;
      if (si < n) return padError();
      len = j;
      end = true;
      break;
    }
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    s[w++] = static_cast<unsigned char>(v >> 16);
    if (len > 2) s[w++] = static_cast<unsigned char>(v >> 8);
    if (len > 3) s[w++] = static_cast<unsigned char>(v);
    if (end) break;
  }
  return w;
}

// base64Text trims the text and drops a data URL's prefix.
std::string_view base64Text(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("data:")) {
    if (size_t comma = s.find(','); comma != std::string_view::npos) s.remove_prefix(comma + 1);
  }
  return s;
}

// The byte as a code point, with the character itself when it prints.
base::Error invalidByte(char c) {
  auto cp = static_cast<uint8_t>(c);
  bool prints = (cp >= 0x20 && cp < 0x7f) || (cp >= 0xa1 && cp != 0xad);
  if (!prints) return base::Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", cp));
  std::string ch;
  base::AppendUTF8(ch, cp);
  return base::Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", cp, ch));
}

}  // namespace

base::Result<std::string> decodeBase64(std::string_view text) {
  std::string out(base64Text(text));
  auto n = decodeInPlace(out.data(), out.size());
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

base::Result<std::string_view> decodeBase64InPlace(char* text, size_t size) {
  std::string_view s = base64Text(std::string_view(text, size));
  char* at = text + (s.data() - text);
  auto n = decodeInPlace(at, s.size());
  if (!n) return base::Fail(n.error());
  return std::string_view(at, *n);
}

base::Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = base::HexValue(text[i - 1]), lo = base::HexValue(text[i]);
    if (hi < 0) return base::Fail(invalidByte(text[i - 1]));
    if (lo < 0) return base::Fail(invalidByte(text[i]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    if (base::HexValue(text[i - 1]) < 0) return base::Fail(invalidByte(text[i - 1]));
    return base::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace server
