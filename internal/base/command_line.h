// Windows command lines, written the way CommandLineToArgvW reads them back.
// Portable so that its rules are tested natively.
#pragma once

#include <string>
#include <string_view>

namespace base {

// QuoteArg writes one argument of a Windows command line: unchanged unless it
// is empty or holds a blank, a tab or a quote; then in quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
std::string QuoteArg(std::string_view arg);

}  // namespace base
