#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/win32.h"

namespace base {

std::string ErrnoText(int err) { return std::strerror(err); }

std::string OsErrorText(int code) { return SystemMessage(static_cast<DWORD>(code)); }

namespace {
std::unexpected<Error> opError(const char* op, const std::string& path, DWORD code) {
  return Errorf("{} {}: {}", op, path, SystemMessage(code));
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Handle f{CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return opError("open", path, GetLastError());
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return opError("read", path, GetLastError());
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

Status WriteFile(const std::string& path, const std::string& data, Flush flush) {
  Handle f{CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return opError("open", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
    if (!::WriteFile(f.h, data.data() + done, chunk, &n, nullptr)) return opError("write", path, GetLastError());
    done += n;
  }
  if (flush == Flush::kToDisk && !FlushFileBuffers(f.h)) return opError("flush", path, GetLastError());
  return {};
}

Status RenameFile(const std::string& from, const std::string& to, Flush flush) {
  DWORD how = MOVEFILE_REPLACE_EXISTING;
  if (flush == Flush::kToDisk) how |= MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), how))
    return Errorf("rename {} {}: {}", from, to, SystemMessage(GetLastError()));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return opError("remove", path, GetLastError());
  return {};
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return opError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = DirName(path);
  if (!parent.empty() && parent != path && parent.size() > 3) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return opError("mkdir", path, GetLastError());
  return {};
}

Result<unsigned long long> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data))
    return opError("stat", path, GetLastError());
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FileMissing(const std::string& path) {
  if (GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return "";
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

}  // namespace base
