// libFuzzer target: the base64 and hex decoders of the print routes. The
// input is decoded as it stands, and used as bytes to check round trips:
// every form of base64 that web pages send (padded or not, with line
// breaks, as a data URL) and hex in either case must give the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/server/decode.h"

namespace {

std::string base64(std::string_view in, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16 | uint32_t{uint8_t(in[i + 1])} << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t{uint8_t(in[i])} << 16 | (rest == 2 ? uint32_t{uint8_t(in[i + 1])} << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

std::string hex(std::string_view in, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Breaks a text into lines of n characters with the given line end.
std::string wrap(std::string_view s, size_t n, std::string_view eol) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += n) {
    out += s.substr(i, n);
    out += eol;
  }
  return out;
}

void expectBytes(const char* what, const base::Result<std::string>& got, std::string_view want) {
  if (!got) fuzzing::Fail("decode_fuzz", std::string(what) + " failed: " + got.error().message());
  if (*got != want) fuzzing::Fail("decode_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as a request would carry it.
  if (auto b = server::decodeBase64(in)) {
    if (b->size() > in.size() / 4 * 3 + 3) fuzzing::Fail("decode_fuzz", "base64 output longer than its input allows");
  } else if (!b.error().message().starts_with("illegal base64 data at input byte ")) {
    fuzzing::Fail("decode_fuzz", "base64 error text");
  }
  if (auto h = server::decodeHex(in)) {
    if (h->size() * 2 != in.size()) fuzzing::Fail("decode_fuzz", "hex output length");
    // A successful decode leaves no room for anything but digit pairs.
    std::string lower(in);
    for (char& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (hex(*h, false) != lower) fuzzing::Fail("decode_fuzz", "hex decode is not the inverse of encode");
  } else if (!h.error().message().starts_with("encoding/hex: ")) {
    fuzzing::Fail("decode_fuzz", "hex error text");
  }

  // The input as bytes: every encoding must decode back to it.
  expectBytes("hex (lower case)", server::decodeHex(hex(in, false)), in);
  expectBytes("hex (upper case)", server::decodeHex(hex(in, true)), in);
  const std::string padded = base64(in, true), bare = base64(in, false);
  expectBytes("padded base64", server::decodeBase64(padded), in);
  expectBytes("unpadded base64", server::decodeBase64(bare), in);
  expectBytes("base64 with CRLF lines", server::decodeBase64(wrap(padded, 76, "\r\n")), in);
  expectBytes("base64 with LF lines", server::decodeBase64(wrap(bare, 64, "\n")), in);
  expectBytes("data URL", server::decodeBase64(" data:image/png;base64," + padded + "\n"), in);
  return 0;
}
