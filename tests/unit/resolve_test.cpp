/*
 * Table tests for turning a requested printer string into a target, through pinned names, private
 * network addresses, installed printers and the default printer. Each case builds an Inventory
 * from two lambdas: one lists printers or fails, the other gives the default name. The case passes
 * it with a fixed pinned map to resolveWith, and errors are compared by their exact message. A
 * separate table checks isPrivateHost host by host.
 */
#include <gtest/gtest.h>

#include "internal/printer/resolve.h"

namespace {

using printer::Kind;
using printer::Printer;
using printer::Target;

// The resolved targets hand back this Name as stored, whatever case the request used.
Printer installed(std::string name) {
  Printer p;
  p.Name = name;
  p.Port = "CUPS:" + name;
  p.Status = "ready";
  return p;
}

TEST(Resolve, Table) {
  // The pins cover a private address, a host name, a public address, an empty address, and an
  // empty address under a key that is itself a private address.
  const std::map<std::string, config::PinnedPrinter> pinned = {
      {"Kitchen", {"192.168.1.60", ""}},
      {"Bar", {"bar.local:9100", ""}},
      {"Public", {"8.8.8.8", ""}},
      {"Empty", {"", ""}},
      {"10.0.0.9", {"", ""}},
  };
  const std::vector<Printer> printers = {installed("HP LaserJet"), installed("Kitchen"), installed("Zebra"),
                                         installed("\xc3\x89tiquettes")};
  // An empty error means the case must resolve to want; otherwise it must fail with exactly that
  // message. listFails makes the listing lambda fail; fallback is the default printer name.
  struct Case {
    std::string requested;
    bool listFails;
    std::string fallback;
    Target want;
    std::string error;
  } cases[] = {
      // Network addresses, with and without port.
      {" 192.168.1.50 ", false, "", {Kind::Network, "", "192.168.1.50:9100"}, ""},
      {"192.168.1.50:9101", false, "", {Kind::Network, "", "192.168.1.50:9101"}, ""},
      {"127.0.0.1:9100", false, "", {Kind::Network, "", "127.0.0.1:9100"}, ""},
      {"[fd12::1]:9100", false, "", {Kind::Network, "", "[fd12::1]:9100"}, ""},
      {"fd00::7", false, "", {Kind::Network, "", "[fd00::7]:9100"}, ""},
      {"::1", false, "", {Kind::Network, "", "[::1]:9100"}, ""},
      {"::ffff:10.1.2.3", false, "", {Kind::Network, "", "[::ffff:10.1.2.3]:9100"}, ""},
      {"172.31.255.255", false, "", {Kind::Network, "", "172.31.255.255:9100"}, ""},
      {"10.0.0.1:+9100", false, "", {Kind::Network, "", "10.0.0.1:+9100"}, ""},
      {"10.0.0.1:99999", false, "", {Kind::Network, "", "10.0.0.1:99999"}, ""},
      // Not addresses of ours: fall through to the installed printers.
      {"10.0.0.7:abc", false, "", {}, "printer \"10.0.0.7:abc\" not found \u2014 installed printers: HP LaserJet, Kitchen, Zebra, \xc3\x89tiquettes"},
      {"8.8.8.8", false, "", {}, "printer \"8.8.8.8\" not found \u2014 installed printers: HP LaserJet, Kitchen, Zebra, \xc3\x89tiquettes"},
      {"8.8.8.8:9100", true, "", {Kind::Installed, "8.8.8.8:9100", ""}, ""},  // listing failed: taken as a name
      {"localhost:9100", true, "", {Kind::Installed, "localhost:9100", ""}, ""},
      {"169.254.3.4", true, "", {Kind::Installed, "169.254.3.4", ""}, ""},
      {"172.32.0.1", true, "", {Kind::Installed, "172.32.0.1", ""}, ""},
      {"192.168.01.5", true, "", {Kind::Installed, "192.168.01.5", ""}, ""},
      {"fe80::1", true, "", {Kind::Installed, "fe80::1", ""}, ""},
      {"fd00::1%eth0", true, "", {Kind::Installed, "fd00::1%eth0", ""}, ""},
      {"[fd00::7]", true, "", {Kind::Installed, "[fd00::7]", ""}, ""},
      {"10.0.0.1:", true, "", {Kind::Installed, "10.0.0.1:", ""}, ""},
      {"::ffff:8.8.8.8", true, "", {Kind::Installed, "::ffff:8.8.8.8", ""}, ""},
      {"1.2.3.4.5", true, "", {Kind::Installed, "1.2.3.4.5", ""}, ""},
      // Pinned printers come first, matched with case.
      {"Kitchen", false, "", {Kind::Network, "", "192.168.1.60:9100"}, ""},
      {"kitchen", false, "", {Kind::Installed, "Kitchen", ""}, ""},
      {"Bar", false, "", {}, "pinned printer \"Bar\" has an invalid or non-private address \"bar.local:9100\""},
      {"Public", false, "", {}, "pinned printer \"Public\" has an invalid or non-private address \"8.8.8.8\""},
      {"Empty", false, "", {}, "printer \"Empty\" not found \u2014 installed printers: HP LaserJet, Kitchen, Zebra, \xc3\x89tiquettes"},
      {"10.0.0.9", false, "", {Kind::Network, "", "10.0.0.9:9100"}, ""},
      // Installed printers, without regard to case (Unicode too).
      {"hp laserjet", false, "", {Kind::Installed, "HP LaserJet", ""}, ""},
      {"\xc3\xa9TIQUETTES", false, "", {Kind::Installed, "\xc3\x89tiquettes", ""}, ""},
      // The default printer for an empty request.
      {"  ", false, "Zebra", {Kind::Installed, "Zebra", ""}, ""},
      {"", false, "", {}, "no printer specified and no Windows default printer is set"},
  };
  // The request is trimmed, a missing port becomes 9100 and IPv6 hosts are bracketed, so fd00::7
  // gives [fd00::7]:9100. A port is kept as written (+9100, 99999), but an empty or alphabetic one
  // disqualifies the address. Link-local, public, leading-zero, zoned and mapped-public hosts are
  // not addresses. When the listing then fails, the raw request passes through as an installed
  // name.
  for (const auto& c : cases) {
    printer::Inventory inventory{
        [&]() -> base::Result<std::vector<Printer>> {
          if (c.listFails) return base::Fail("EnumPrinters failed: boom");
          return printers;
        },
        [&] { return c.fallback; }};
    auto got = printer::resolveWith(c.requested, pinned, inventory);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.requested << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.requested;
    } else {
      ASSERT_FALSE(got.has_value()) << c.requested;
      EXPECT_EQ(got.error().message(), c.error) << c.requested;
    }
  }
}

// With an empty listing the not-found message still ends in its separator, with nothing after it.
TEST(Resolve, NoPrintersInstalled) {
  printer::Inventory inventory{[]() -> base::Result<std::vector<Printer>> { return std::vector<Printer>{}; },
                               [] { return std::string(); }};
  auto got = printer::resolveWith("Zebra", {}, inventory);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "printer \"Zebra\" not found \u2014 installed printers: ");
}

TEST(IsPrivateHost, Ranges) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true}, {"172.16.0.1", true},     {"172.15.255.255", false},
      {"192.168.0.1", true},     {"192.169.0.1", false},   {"127.0.0.1", true},      {"127.255.255.254", true},
      {"0.0.0.0", false},        {"169.254.0.1", false},   {"224.0.0.251", false},   {"::1", true},
      {"::", false},             {"fc00::", true},         {"fdff:ffff::1", true},   {"fe00::1", false},
      {"ff02::fb", false},       {"::ffff:127.0.0.1", true}, {"::ffff:7f00:1", true}, {"localhost", false},
      {"010.0.0.1", false},      {"10.0.0", false},        {"10.0.0.256", false},    {"", false},
      {"1:2:3:4:5:6:7:8:9", false}, {"fd00::1::2", false}, {"fd00:12345::1", false}, {"fd00:1:2:3:4:5:6:7", true},
      {"fd00:1:2:3:4:5:6::", true}, {"fd00:1:2:3:4:5:6:7::", false}, {"fd00::10.0.0.1", true}, {"fd00:::1", false},
  };
  // Private means 10/8, 172.16/12, 192.168/16, 127/8, ::1, fc00::/7 and mapped loopback in dotted
  // or hex form. Names, leading zeros, wrong part counts, a second ::, a group over four hex
  // digits, link-local and multicast all fail. A :: must stand for at least one group: seven
  // groups plus :: pass, eight plus :: fail.
  for (const auto& c : cases) EXPECT_EQ(printer::isPrivateHost(c.host), c.want) << c.host;
}

}  // namespace
