// The installer file on Windows. It is written with read sharing only, and
// afterwards held open for reading with read sharing only: while that handle
// is open, nobody can open the file for writing, rename it or delete it,
// while the loader (which opens it for reading and execution) still can.
#include <algorithm>

#include "internal/base/win32.h"
#include "internal/updater/installer_file.h"

namespace updater {

namespace {

base::Error opError(const char* op, const std::string& path, DWORD code) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::SystemMessage(code)));
}

class Writer : public FileWriter {
 public:
  Writer(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Writer() override { (void)Close(); }

  base::Status Write(const char* data, size_t n) override {
    while (n > 0) {
      DWORD done = 0;
      DWORD piece = static_cast<DWORD>(std::min<size_t>(n, 1u << 20));
      if (!::WriteFile(h_, data, piece, &done, nullptr)) return base::Fail(opError("write", path_, GetLastError()));
      data += done;
      n -= done;
    }
    return {};
  }

  base::Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return base::Fail(opError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

class Lock : public InstallerLock {
 public:
  Lock(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Lock() override { CloseHandle(h_); }

  base::Result<size_t> Read(char* buf, size_t cap) override {
    DWORD n = 0;
    DWORD piece = static_cast<DWORD>(std::min<size_t>(cap, 1u << 20));
    if (!::ReadFile(h_, buf, piece, &n, nullptr)) return base::Fail(opError("read", path_, GetLastError()));
    return static_cast<size_t>(n);
  }

  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t cap) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD piece = static_cast<DWORD>(std::min<size_t>(cap, 1u << 20));
    if (!::ReadFile(h_, buf, piece, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return base::Fail(opError("read", path_, GetLastError()));
    }
    return static_cast<size_t>(n);
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<FileWriter>> createFile(const std::string& path) {
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(opError("open", path, GetLastError()));
  return std::make_unique<Writer>(h, path);
}

base::Result<std::shared_ptr<InstallerLock>> lockInstaller(const std::string& path) {
  // Read access, read sharing only: a writer, a rename or a delete (which
  // needs delete sharing) is refused while this handle is open, and the open
  // itself fails if anybody still holds the file for writing.
  HANDLE h = CreateFileW(base::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(opError("open", path, GetLastError()));
  return std::make_shared<Lock>(h, path);
}

}  // namespace updater
