/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page calls, and turns Win32 error codes
 * into text. SystemMessage asks FormatMessageW, narrows and trims the result, and falls back first
 * to a fixed table of socket texts, then to the bare number.
 */
#include "internal/base/win32.h"

#include "internal/base/text.h"

namespace base {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // This is a measuring call: with no output buffer it returns the length needed, which sizes out
  // for the second call.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
// Texts of socket errors that some systems' message tables lack (Wine).
const char* socketMessage(DWORD code) {
  switch (code) {
    case 10048: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case 10049: return "The requested address is not valid in its context.";
    case 10051: return "A socket operation was attempted to an unreachable network.";
    case 10054: return "An existing connection was forcibly closed by the remote host.";
    case 10060:
      return "A connection attempt failed because the connected party did not properly respond after a period of "
             "time, or established connection failed because connected host has failed to respond.";
    case 10061: return "No connection could be made because the target machine actively refused it.";
    case 10065: return "A socket operation was attempted to an unreachable host.";
    default: return nullptr;
  }
}
}  // namespace

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the buffer argument, hence the cast of &buf. The buffer must go back through
  // LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // Drops the line break that system texts end with.
  text = std::string(TrimSpace(text));
  if (text.empty()) {
    const char* known = socketMessage(code);
    // A code with neither kind of text gives, for example, "Winapi error #12345".
    text = known ? known : "Winapi error #" + std::to_string(code);
  }
  return text;
}

}  // namespace base
