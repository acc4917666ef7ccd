#include "internal/base/host_port.h"

#include <gtest/gtest.h>

namespace {

using base::PortRule;

TEST(SplitHostPort, Table) {
  struct Case {
    const char* text;
    PortRule rule;
    bool ok;
    const char* host;
    const char* port;
    bool bracketed;
  } cases[] = {
      {"192.168.1.50:9100", PortRule::kRequired, true, "192.168.1.50", "9100", false},
      {"[fd12::1]:9100", PortRule::kRequired, true, "fd12::1", "9100", true},
      {"bar.local:+9100", PortRule::kRequired, true, "bar.local", "+9100", false},  // the port is the caller's
      {"10.0.0.1:", PortRule::kRequired, true, "10.0.0.1", "", false},
      {"[]:80", PortRule::kRequired, true, "", "80", true},
      {":80", PortRule::kRequired, true, "", "80", false},
      // Without a port, or with more than one colon outside brackets.
      {"192.168.1.50", PortRule::kRequired, false, "", "", false},
      {"[fd00::7]", PortRule::kRequired, false, "", "", false},
      {"", PortRule::kRequired, false, "", "", false},
      {"fd00::7", PortRule::kRequired, false, "", "", false},
      {"fd00::7:9100", PortRule::kRequired, false, "", "", false},
      {"127.0.0.1:80:80", PortRule::kRequired, false, "", "", false},
      // Brackets out of place.
      {"[fd00::7]x:9100", PortRule::kRequired, false, "", "", false},
      {"[fd00::7:9100", PortRule::kRequired, false, "", "", false},
      {"[[fd00::7]]:9100", PortRule::kRequired, false, "", "", false},
      {"[fd00::7]:91]00", PortRule::kRequired, false, "", "", false},
      {"fd00]:9100", PortRule::kRequired, false, "", "", false},
      {"host:[9100]", PortRule::kRequired, false, "", "", false},
      // A Host header or an origin's authority: the port may be left out.
      {"localhost", PortRule::kOptional, true, "localhost", "", false},
      {"LocalHost:9100", PortRule::kOptional, true, "LocalHost", "9100", false},
      {"[::1]", PortRule::kOptional, true, "::1", "", true},
      {"[::1]:", PortRule::kOptional, true, "::1", "", true},
      {"[127.0.0.1]:80", PortRule::kOptional, true, "127.0.0.1", "80", true},
      {"", PortRule::kOptional, true, "", "", false},
      {"::1", PortRule::kOptional, false, "", "", false},
      {"[::1]x", PortRule::kOptional, false, "", "", false},
      {"[::1", PortRule::kOptional, false, "", "", false},
  };
  for (const auto& c : cases) {
    auto got = base::SplitHostPort(c.text, c.rule);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->bracketed, c.bracketed) << c.text;
  }
}

}  // namespace
