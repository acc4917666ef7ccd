// The installer file on Linux: plain descriptors (Linux has no share modes;
// the updates folder belongs to the service's account).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/updater/installer_file.h"

namespace updater {

namespace {

base::Error opError(const char* op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

class Writer : public FileWriter {
 public:
  Writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Writer() override { (void)Close(); }

  base::Status Write(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t done = ::write(fd_, data, n);
      if (done < 0) {
        if (errno == EINTR) continue;
        return base::Fail(opError("write", path_, errno));
      }
      data += done;
      n -= static_cast<size_t>(done);
    }
    return {};
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(opError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class Lock : public InstallerLock {
 public:
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Lock() override { ::close(fd_); }

  base::Result<size_t> Read(char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(opError("read", path_, errno));
    }
  }

  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf, cap, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(opError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<FileWriter>> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Fail(opError("open", path, errno));
  return std::make_unique<Writer>(fd, path);
}

base::Result<std::shared_ptr<InstallerLock>> lockInstaller(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(opError("open", path, errno));
  return std::make_shared<Lock>(fd, path);
}

}  // namespace updater
