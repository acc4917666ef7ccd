// Linux: the policy is a JSON file that configuration management writes as
// root. The agent trusts it only as far as it trusts root: a file that
// another user owns or may write could be anybody's wish list.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/config/policy.h"

namespace config {

namespace {

// Far above any real policy; a larger file is not what an administrator wrote.
constexpr size_t kMaxPolicyBytes = 1 << 20;

PolicyRead ignored(const std::string& path, const std::string& why) {
  PolicyRead out;
  out.problems.push_back(fmt::format("{} ignored: {}", path, why));
  return out;
}

}  // namespace

PolicyRead ReadPolicyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // No policy: the usual case, and nothing to say about it.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return ignored(path, "cannot open it: " + base::ErrnoText(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Judged through the open file: what is read is what was judged.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ignored(path, "cannot inspect it: " + base::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return ignored(path, "it is not a regular file");
  if (st.st_uid != 0) return ignored(path, "it belongs to " + base::UnixAccountText(st.st_uid) + ", not to root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return ignored(path, fmt::format("users other than root may write it (mode {:04o})", st.st_mode & 07777));
  if (static_cast<unsigned long long>(st.st_size) > kMaxPolicyBytes)
    return ignored(path, fmt::format("it is larger than {} bytes", kMaxPolicyBytes));

  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ignored(path, "cannot read it: " + base::ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxPolicyBytes) return ignored(path, fmt::format("it is larger than {} bytes", kMaxPolicyBytes));
  }
  PolicyRead read = DecodePolicyFile(text);
  for (auto& problem : read.problems) problem = path + ": " + problem;
  return read;
}

PolicyRead ReadPolicy() { return ReadPolicyFile(std::string(kPolicyFile)); }

}  // namespace config
