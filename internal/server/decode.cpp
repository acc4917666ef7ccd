#include "internal/server/decode.h"

#include <array>
#include <cstdint>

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

// decodeStd decodes one quantum of four symbols at a time. Offsets in
// errors count from the start of the text, line breaks included.
base::Result<std::string> decodeStd(std::string_view src, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t len = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return std::unexpected(corrupt(si - j));
        len = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t value = kBase64[static_cast<uint8_t>(in)];
      if (value != kInvalid) {
        quantum[j] = value;
        continue;
      }
      if (isLineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return std::unexpected(corrupt(si - 1));
      // Padding: the end of the data.
      if (j < 2) return std::unexpected(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return std::unexpected(corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return std::unexpected(corrupt(si));
      len = j;
      end = true;
      break;
    }
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    out += static_cast<char>(v >> 16);
    if (len > 2) out += static_cast<char>(v >> 8);
    if (len > 3) out += static_cast<char>(v);
    if (end) break;
  }
  return out;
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
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("data:")) {
    if (size_t comma = s.find(','); comma != std::string_view::npos) s.remove_prefix(comma + 1);
  }
  if (auto padded = decodeStd(s, true)) return padded;
  return decodeStd(s, false);
}

base::Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = base::HexValue(text[i - 1]), lo = base::HexValue(text[i]);
    if (hi < 0) return std::unexpected(invalidByte(text[i - 1]));
    if (lo < 0) return std::unexpected(invalidByte(text[i]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    if (base::HexValue(text[i - 1]) < 0) return std::unexpected(invalidByte(text[i - 1]));
    return base::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace server
