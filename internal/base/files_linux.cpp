#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return LowerFirstLetter(strerror_r(err, buf, sizeof buf));
}

std::string OsErrorText(int code) { return ErrnoText(code); }

namespace {
std::unexpected<Error> opError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return opError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFile(const std::string& path, const std::string& data, Flush flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return opError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return opError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (flush == Flush::kToDisk && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return opError("fsync", path, err);
  }
  if (::close(fd) != 0) return opError("close", path, errno);
  return {};
}

Status RenameFile(const std::string& from, const std::string& to, Flush flush) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errorf("rename {} {}: {}", from, to, ErrnoText(errno));
  if (flush == Flush::kToDisk) {
    // The rename is done and visible; a failed folder sync only means it may
    // not survive a power cut, which is no reason to report the change as
    // failed.
    std::string dir = DirName(to);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return opError("remove", path, errno);
  return {};
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return opError("mkdir", path, errno);
  return {};
}

Result<unsigned long long> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return opError("stat", path, errno);
  return static_cast<unsigned long long>(st.st_size);
}

bool FileMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace base
