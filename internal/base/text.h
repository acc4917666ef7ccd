// Text helpers that reproduce the placeholders of our message texts:
// Quote is "%q" (a quoted string with backslash escapes), ListText is "%v" of
// a list of texts ("[a b c]"). Numbers use {fmt} directly: "{}" for %d and
// "{:.1f}" for %.1f.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Quote returns s in double quotes. Double quotes and backslashes are escaped;
// control characters use \a \b \f \n \r \t \v or \xNN; invalid UTF-8 bytes are
// written as \xNN; non-printable code points as \uNNNN or \UNNNNNNNN; all other
// characters (printable Unicode included) stay as they are.
std::string Quote(std::string_view s);

// ListText returns the items in square brackets, separated by single blanks.
std::string ListText(const std::vector<std::string>& items);

// TrimSpace removes ASCII and Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);

// EqualFold compares two UTF-8 texts under simple Unicode case folding
// (ASCII plus the Latin-1, Greek and Cyrillic ranges that matter in origins).
bool EqualFold(std::string_view a, std::string_view b);

// ToLowerASCII lowers A-Z only.
std::string ToLowerASCII(std::string_view s);

// DecodeUTF8 reads one code point at s[i]; returns its value and sets len to
// the bytes it used. Invalid sequences give 0xFFFD with len 1.
char32_t DecodeUTF8(std::string_view s, size_t i, size_t& len);

void AppendUTF8(std::string& out, char32_t cp);

// LocalNow is the current local time, broken down.
std::tm LocalNow();
// DateTimeText formats a time as "YYYY-MM-DD HH:MM:SS" (24-hour clock).
std::string DateTimeText(const std::tm& t);

// LowerFirstLetter lowers the first letter of a system's message, so that it
// reads as the cause at the end of one of our texts ("Address already in use"
// -> "address already in use"); an acronym ("EOF") stays as it is.
std::string LowerFirstLetter(std::string s);

// HexValue is the value of a hexadecimal digit (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
