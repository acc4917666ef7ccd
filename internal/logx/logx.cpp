#include "internal/logx/logx.h"

#include <cstdio>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/text.h"

#include "internal/logx/existing.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace logx {

namespace {

struct State {
  std::mutex mu;
  std::string path;
  std::FILE* file = nullptr;
};

State& state() {
  static State s;
  return s;
}


#ifdef _WIN32
// The path may hold non-ASCII characters: open through the wide API.
std::wstring widen(const std::string& path) {
  std::wstring wide;
  for (size_t i = 0, len = 0; i < path.size(); i += len) {
    char32_t cp = base::DecodeUTF8(path, i, len);
    if (cp >= 0x10000) {
      wide += static_cast<wchar_t>(0xd800 + ((cp - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      wide += static_cast<wchar_t>(cp);
    }
  }
  return wide;
}
#endif

std::FILE* openAppend(const std::string& path) {
#ifdef _WIN32
  return _wfopen(widen(path).c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "abe");
#endif
}

}  // namespace

std::string FormatLine(const std::string& stamp, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + message.size() + 4);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Init(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.path = path;
  (void)base::MakeDirs(base::DirName(path));
  if (auto size = base::FileSize(path); size && *size > kRotateAbove) {
    (void)base::RenameFile(path, path + ".old");
  }
  if (s.file) std::fclose(s.file);
  s.file = openAppend(path);
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void InitExisting(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.path = path;
  if (s.file) std::fclose(s.file);
  s.file = OpenExistingForAppend(path);
#ifdef _WIN32
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

void Log(std::string_view message) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::string line = FormatLine(base::DateTimeText(base::LocalNow()), message);
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Path() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.path;
}

std::string TailText(const std::string& content, int n) {
  if (n <= 0) return "";
  // Walk back over n pieces: the last piece starts after the last line feed.
  size_t pieces = 1;
  size_t start = content.size();
  while (start > 0) {
    size_t lf = content.rfind('\n', start - 1);
    if (lf == std::string::npos) return content;
    if (pieces == static_cast<size_t>(n)) return content.substr(lf + 1);
    ++pieces;
    start = lf;
  }
  return content;
}

base::Result<std::string> Tail(int n) {
  std::string path = Path();
  auto content = base::ReadFile(path);
  if (!content) return content;
  return TailText(*content, n);
}

}  // namespace logx
