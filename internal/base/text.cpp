/*
 * Works on UTF-8 text one code point at a time. DecodeUTF8 reads a code point and its length, and
 * Quote, TrimSpace and EqualFold step through their input with it, asking isPrintable, isSpace and
 * foldCase about each code point. AppendUTF8 encodes the other way. The remaining helpers lower
 * ASCII letters and give the local time as text.
 */
#include "internal/base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that a quoted text spells as an escape although they are valid:
// C1 controls, invisible spaces and format characters, private use, specials.
bool isPrintable(char32_t r) {
  // ASCII controls and DEL are never printable; ASCII from the blank to the tilde always is.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r <= 0xa0 || r == 0xad) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xf8ff) return false;
  if (r >= 0xfff0 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe0000) return false;
  return true;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Simple case folding onto lower case for the scripts that occur in practice.
char32_t foldCase(char32_t r) {
  // Each range maps capitals onto lower case by a fixed offset or by the low bit. 'A' 0x41 plus 32
  // gives 0x61; in the ranges that use r | 1, an even capital goes to the odd code point after it,
  // and an odd one stays.
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if (r >= 0xc0 && r <= 0xde && r != 0xd7) return r + 32;
  if (r >= 0x100 && r <= 0x137) return r | 1;
  if (r >= 0x139 && r <= 0x148) return (r & 1) ? r + 1 : r;
  if (r >= 0x14a && r <= 0x177) return r | 1;
  if (r == 0x17f) return 's';
  if (r == 0x212a) return 'k';
  if (r == 0x212b) return 0xe5;
  if (r >= 0x391 && r <= 0x3a9 && r != 0x3a2) return r + 32;
  if (r == 0x3c2) return 0x3c3;
  if (r >= 0x410 && r <= 0x42f) return r + 32;
  if (r >= 0x400 && r <= 0x40f) return r + 80;
  return r;
}

}  // namespace

char32_t DecodeUTF8(std::string_view s, size_t i, size_t& len) {
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  // i must lie inside s. On any failure len stays 1, so a caller moves on by one byte.
  unsigned b0 = byte(i);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes 0x80 to 0xC1, and those above 0xF4, start no valid sequence and give 0xFFFD at
  // once.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xfffd;
  }
  if (i + need >= s.size()) return 0xfffd;
  for (size_t k = 1; k <= need; ++k) {
    unsigned b = byte(i + k);
    if ((b & 0xc0) != 0x80) return 0xfffd;
    // Example: C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms, such as E0 80 80 spelling 0 in three bytes; surrogates and values
  // past 0x10FFFF are refused as well.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  len = need + 1;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Takes one to four bytes by magnitude: 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeUTF8(s, i, len);
    // len 1 separates an invalid byte from a real U+FFFD, which decodes with len 3 and is kept
    // because it counts as printable. The byte 0xFF is written as \xff.
    if (r == 0xfffd && len == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      // The input's own bytes are copied, not re-encoded.
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits;
          if (r < ' ' || r == 0x7f) {
            out += "\\x", digits = 2;
          } else if (r < 0x10000) {
            out += "\\u", digits = 4;
          } else {
            out += "\\U", digits = 8;
          }
          for (int d = digits - 1; d >= 0; --d) out += kHex[(r >> (4 * d)) & 15];
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are joined as they are, unquoted; an empty list gives "[]".
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    char32_t r = DecodeUTF8(s, begin, len);
    if (!isSpace(r) || (r == 0xfffd && len == 1)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    size_t len;
    char32_t r = DecodeUTF8(s, start, len);
    // A stray byte that does not decode to exactly the bytes up to end stops the trimming.
    if (start + len != end || !isSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = DecodeUTF8(a, i, la);
    char32_t rb = DecodeUTF8(b, j, lb);
    // Code points are compared after folding, so the byte lengths may differ: 'K' and U+212A both
    // fold to 'k'.
    if (ra != rb && foldCase(ra) != foldCase(rb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string LowerFirstLetter(std::string s) {
  bool upper0 = !s.empty() && s[0] >= 'A' && s[0] <= 'Z';
  bool upper1 = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  // The letter is lowered only when the second character is not a capital: "EOF" stays, and "A"
  // alone becomes "a".
  if (upper0 && !upper1) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  // The reentrant forms fill local instead of a buffer shared by all callers of localtime.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

std::string DateTimeText(const std::tm& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

}  // namespace base
