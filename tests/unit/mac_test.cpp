#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/netprinter/mac.h"
#include "internal/netprinter/mac_internal.h"

namespace {

using netprinter::mac::IPv4;

struct FakeARP {
  uint32_t rc = 0;
  uint32_t len = 6;
  uint8_t answer[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  std::vector<IPv4> calls;

  netprinter::mac::ResolveFunc fn() {
    return [this](const IPv4& ip, uint8_t* mac, uint32_t* n) {
      calls.push_back(ip);
      std::memcpy(mac, answer, 6);
      *n = len;
      return rc;
    };
  }
};

TEST(LookupMAC, InputRules) {
  struct Case {
    const char* host;
    bool asked;
    IPv4 ip;
  } cases[] = {
      {"192.168.1.50", true, {192, 168, 1, 50}},
      {"::ffff:192.168.1.50", true, {192, 168, 1, 50}},
      {"::FFFF:c0a8:0132", true, {192, 168, 1, 50}},
      {"0:0:0:0:0:ffff:10.0.0.1", true, {10, 0, 0, 1}},
      {"192.168.1.50:9100", false, {}},
      {"printer.local", false, {}},
      {"", false, {}},
      {"fe80::1", false, {}},
      {"::1", false, {}},
      {"::ffff:192.168.1.50%eth0", false, {}},
      {"[::ffff:192.168.1.50]", false, {}},
      {"192.168.1", false, {}},
      {"192.168.1.256", false, {}},
      {"192.168.01.5", false, {}},
      {"192.168.1.50 ", false, {}},
      {"1.2.3.4.5", false, {}},
      {":::ffff:1.2.3.4", false, {}},
  };
  for (const auto& c : cases) {
    FakeARP arp;
    std::string got = netprinter::mac::lookupWith(c.host, arp.fn());
    if (c.asked) {
      ASSERT_EQ(arp.calls.size(), 1u) << c.host;
      EXPECT_EQ(arp.calls[0], c.ip) << c.host;
      EXPECT_EQ(got, "00:1b:2c:3d:4e:5f") << c.host;
    } else {
      EXPECT_TRUE(arp.calls.empty()) << c.host;
      EXPECT_EQ(got, "") << c.host;
    }
  }
}

TEST(LookupMAC, Answers) {
  FakeARP failed;
  failed.rc = 67;
  EXPECT_EQ(netprinter::mac::lookupWith("10.0.0.7", failed.fn()), "");
  FakeARP shortAnswer;
  shortAnswer.len = 4;
  EXPECT_EQ(netprinter::mac::lookupWith("10.0.0.7", shortAnswer.fn()), "");
  FakeARP zero;
  std::memset(zero.answer, 0, 6);
  EXPECT_EQ(netprinter::mac::lookupWith("10.0.0.7", zero.fn()), "00:00:00:00:00:00");
  FakeARP upper;
  uint8_t ab[6] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
  std::memcpy(upper.answer, ab, 6);
  EXPECT_EQ(netprinter::mac::lookupWith("10.0.0.7", upper.fn()), "ab:cd:ef:01:23:45");
}

// The real lookup: texts that are not IP literals never reach the system,
// and this machine's own loopback address has no hardware address.
TEST(LookupMAC, SystemLookupRefusesWithoutTraffic) {
  EXPECT_EQ(netprinter::LookupMAC("printer.local"), "");
  EXPECT_EQ(netprinter::LookupMAC("127.0.0.1:9100"), "");
  EXPECT_EQ(netprinter::LookupMAC("fe80::1"), "");
  EXPECT_EQ(netprinter::LookupMAC("127.0.0.1"), "");
}

}  // namespace
