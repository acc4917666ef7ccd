// Linux: the listening socket's inode from /proc/net/tcp (and tcp6), then
// the process that has a descriptor of that socket in /proc/<pid>/fd.
// Processes of other users stay hidden from an unprivileged caller; the
// socket's owner is named then.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/base/port_owner.h"

namespace base {

namespace {

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// ownerOfSocket scans every visible process's descriptors for the socket.
uint32_t ownerOfSocket(uint64_t inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  uint32_t pid = 0;
  while (dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    const std::string fdDir = fmt::format("/proc/{}/fd", e->d_name);
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (dirent* f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      char target[64];
      ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
        pid = static_cast<uint32_t>(std::stoul(e->d_name));
        break;
      }
    }
    ::closedir(fds);
    if (pid) break;
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

Result<std::optional<PortHolder>> ListenerOf(std::string_view ip, uint16_t port) {
  uint8_t address[4];
  if (::inet_pton(AF_INET, std::string(ip).c_str(), address) != 1) return Errorf("invalid IPv4 address {}", ip);
  std::optional<ProcListener> found;
  for (bool v6 : {false, true}) {
    auto table = ReadFile(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table) {
      if (v6) continue;  // a kernel without IPv6
      return Fail(table.error());
    }
    found = FindListener(*table, v6, address, port);
    if (found) break;
  }
  if (!found) return std::optional<PortHolder>{};
  PortHolder holder;
  holder.pid = ownerOfSocket(found->inode);
  if (holder.pid == 0) {
    holder.account = UnixAccountText(found->uid);
    return holder;
  }
  if (auto comm = ReadFile(fmt::format("/proc/{}/comm", holder.pid))) {
    holder.name = *comm;
    while (!holder.name.empty() && holder.name.back() == '\n') holder.name.pop_back();
  }
  return holder;
}

}  // namespace base
