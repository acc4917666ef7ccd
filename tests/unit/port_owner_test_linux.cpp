// The holder of a port on this machine, found through /proc.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/port_owner.h"

namespace {

// A listening socket on 127.0.0.1 (or the wildcard) and a free port.
struct Listener {
  // fd is -1 and port 0 until bind succeeds. A port of 0 tells the test that listening failed.
  int fd = -1;
  uint16_t port = 0;
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
  explicit Listener(uint32_t address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port = ntohs(sa.sin_port);
  }
  // After the test's own close, fd is -1, so this close fails harmlessly instead of closing
  // another descriptor.
  ~Listener() { ::close(fd); }
};

// ListenerOf returns an error only for an unusable address. It returns an empty holder when
// nothing listens. The test checks both after closing the socket, for a loopback and a wildcard
// listener alike.
TEST(PortOwnerLinuxTest, NamesThisProcessAsTheHolder) {
  auto comm = base::ReadFile("/proc/self/comm");
  ASSERT_TRUE(comm);
  // Drops the trailing newline that /proc/self/comm ends with.
  comm->pop_back();
  const std::string self = fmt::format("{} (pid {})", *comm, ::getpid());
  for (uint32_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    Listener l(address);
    ASSERT_NE(l.port, 0);
    auto holder = base::ListenerOf("127.0.0.1", l.port);
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(*holder);
    EXPECT_EQ(base::HolderText(**holder), self);
    EXPECT_EQ(base::HeldByText("127.0.0.1", l.port), " (held by " + self + ")");
    ::close(l.fd);
    l.fd = -1;
    holder = base::ListenerOf("127.0.0.1", l.port);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(*holder);
    EXPECT_EQ(base::HeldByText("127.0.0.1", l.port), "");
  }
  EXPECT_FALSE(base::ListenerOf("not an address", 1));
}

}  // namespace
