// Helpers shared by the Windows platform files. Included only from
// *_windows.cpp files.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace base {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// SystemMessage is the system's text for a Win32 error code, trimmed of the
// final line break (FormatMessageW).
std::string SystemMessage(DWORD code);

}  // namespace base
