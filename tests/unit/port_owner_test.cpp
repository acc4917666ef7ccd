// Naming the process that holds a port: reading the kernel's socket tables
// and the texts that messages show.
#include "internal/base/port_owner.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

namespace {

// An address as /proc/net/tcp prints it: the 32-bit word in host order.
std::string procHex(const uint8_t* bytes, size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    out += fmt::format("{:08X}", w);
  }
  return out;
}

// One table line in the kernel's layout: local address:port (port as 4 hex digits), a zero remote
// address, the state, the uid and the inode. The other columns are fixed filler.
std::string row(const std::string& local, uint16_t port, const char* state, uint32_t uid, uint64_t inode) {
  return fmt::format("   0: {}:{:04X} 00000000:0000 {} 00000000:00000000 00:00000000 00000000  {:>5}        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     local, port, state, uid, inode);
}

TEST(PortOwnerTest, FindListenerInTheKernelsTables) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  const uint8_t other[4] = {127, 0, 0, 2};
  const uint8_t any[4] = {0, 0, 0, 0};
  const uint8_t v6any[16] = {};
  const uint8_t v6mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const uint8_t v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  struct Case {
    const char* what;
    bool v6;
    std::string table;
    // An inode of 0 means the row must find nothing.
    uint64_t inode;  // 0: none
    uint32_t uid;
  };
  const Case cases[] = {
      {"the address itself", false, header + row(procHex(loopback, 1), 9100, "0A", 1000, 4242), 4242, 1000},
      {"the wildcard", false, header + row(procHex(any, 1), 9100, "0A", 0, 77), 77, 0},
      {"another port", false, header + row(procHex(loopback, 1), 9101, "0A", 0, 77), 0, 0},
      {"another address", false, header + row(procHex(other, 1), 9100, "0A", 0, 77), 0, 0},
      {"a connection, not a listener", false, header + row(procHex(loopback, 1), 9100, "01", 0, 77), 0, 0},
      {"the second row", false,
       header + row(procHex(loopback, 1), 9101, "0A", 5, 1) + row(procHex(loopback, 1), 9100, "0A", 6, 2), 2, 6},
      {"IPv6 wildcard", true, header + row(procHex(v6any, 4), 9100, "0A", 7, 3), 3, 7},
      {"IPv4 mapped into IPv6", true, header + row(procHex(v6mapped, 4), 9100, "0A", 7, 4), 4, 7},
      {"IPv6 loopback is another address", true, header + row(procHex(v6loop, 4), 9100, "0A", 7, 5), 0, 0},
      {"garbage", false, "0: zz:qq 0 0A x y z w v u\n\n", 0, 0},
      {"empty", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "The second row" skips a listener on port 9101 and finds the next one. Garbage and an empty
    // table find nothing.
    auto found = base::FindListener(c.table, c.v6, loopback, 9100);
    if (c.inode == 0) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inode, c.inode);
    EXPECT_EQ(found->uid, c.uid);
  }
}

TEST(PortOwnerTest, HolderText) {
  // The forms are: name with pid, pid alone, the owner's text when the pid is 0, and a fallback
  // when nothing is known.
  EXPECT_EQ(base::HolderText({1234, "python3", ""}), "python3 (pid 1234)");
  EXPECT_EQ(base::HolderText({1234, "", ""}), "pid 1234");
  EXPECT_EQ(base::HolderText({0, "", "nobody (uid 65534)"}), "a process of nobody (uid 65534) that this account can't see");
  EXPECT_EQ(base::HolderText({0, "", ""}), "a process the system does not name");
}

}  // namespace
