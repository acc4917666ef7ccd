#include <fcntl.h>
#include <unistd.h>

#include "internal/logx/existing.h"

namespace logx {

std::FILE* OpenExistingForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

}  // namespace logx
