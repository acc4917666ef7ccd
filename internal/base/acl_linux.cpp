// Linux: the data directory belongs to root; folders 0755, files 0644.
// Every entry is opened relative to its folder with O_NOFOLLOW and checked
// to be the entry that was listed, so a symbolic link is never followed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace base {

namespace {

constexpr int kMaxDepth = 32;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<Error> osError(const char* what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, ErrnoText(err));
}

Status own(int fd, const std::string& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("cannot inspect", path, errno);
  if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) {
    return osError("cannot change owner of", path, errno);
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return osError("cannot change mode of", path, errno);
  return {};
}

// openFolder opens the folder name inside parentFd (or the path itself when
// parentFd is AT_FDCWD), creating it when missing; a link is refused.
Result<int> openFolder(int parentFd, const std::string& name, const std::string& path) {
  if (::mkdirat(parentFd, name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return osError("cannot create folder", path, errno);
  }
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("cannot open", path, errno == ELOOP || errno == ENOTDIR ? ENOTDIR : errno);
  return fd;
}

void walk(int dirFd, const std::string& dir, int depth, Status* first) {
  if (depth > kMaxDepth) return;
  int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);

  for (const std::string& name : names) {
    std::string path = JoinPath(dir, name);
    struct stat before {};
    if (::fstatat(dirFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool isFolder = S_ISDIR(before.st_mode);
    // Links, devices, sockets and pipes are left alone; opening a device
    // could have effects of its own.
    if (!isFolder && !S_ISREG(before.st_mode)) continue;
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat now {};
    if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || now.st_ino != before.st_ino || now.st_dev != before.st_dev) {
      continue;  // replaced since it was listed
    }
    if (auto s = own(fd.get(), path, isFolder ? kFolderMode : kFileMode); !s && *first) *first = s;
    if (isFolder) walk(fd.get(), path, depth + 1, first);
  }
}

}  // namespace

bool MayProtect() { return ::geteuid() == 0; }

Status ProtectFolder(const std::string& path) {
  auto fd = openFolder(AT_FDCWD, path, path);
  if (!fd) return Fail(fd.error());
  Fd folder(*fd);
  return own(folder.get(), path, kFolderMode);
}

Status ProtectTree(const std::string& root, const std::vector<std::string>& /*sharedFiles*/) {
  auto fd = openFolder(AT_FDCWD, root, root);
  if (!fd) return Fail(fd.error());
  Fd top(*fd);
  if (auto s = own(top.get(), root, kFolderMode); !s) return s;
  Status first;
  walk(top.get(), root, 1, &first);
  return first;
}

namespace {

// The account the systemd unit runs the service as (its User=; made by
// install-service and the package through systemd-sysusers).
constexpr const char* kServiceAccount = "tovrin-print-agent";

uint32_t serviceUid() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwnam_r(kServiceAccount, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_uid;
  return static_cast<uint32_t>(-1);
}

Result<OwnedEntry> inspectEntry(const std::string& path) {
  struct stat st {};
  OwnedEntry e;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return e;
    return osError("cannot inspect", path, errno);
  }
  e.exists = true;
  e.folder = S_ISDIR(st.st_mode);
  e.trusted = TrustedUnixOwner(st.st_uid, ::geteuid(), serviceUid());
  e.owner = UnixAccountText(st.st_uid);
  return e;
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osError("cannot list", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return osError("cannot list", path, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return osError("cannot list", path, err);
  return names;
}

Result<std::string> moveAside(const std::string& root) {
  const std::tm now = LocalNow();
  for (int n = 1; n <= 100; ++n) {
    std::string aside = AsideName(root, now, n);
    // Never replaces: an earlier tree set aside stays as it is.
    if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return osError("cannot rename", root, errno);
  }
  return osError("cannot rename", root, EEXIST);
}

}  // namespace

std::string UnixAccountText(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

TreeOps LocalTree() {
  TreeOps ops;
  ops.inspect = inspectEntry;
  ops.list = listFolder;
  ops.lock = ProtectFolder;
  ops.moveAside = moveAside;
  return ops;
}

}  // namespace base
