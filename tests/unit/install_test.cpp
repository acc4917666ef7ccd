// The program path that the service registration carries.
#include <gtest/gtest.h>

#include "cmd/agent/install.h"
#include "internal/base/command_line.h"

namespace {

TEST(CommandLine, QuoteArgFollowsTheWindowsCommandLineRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Program Files\Tovrin\tovrin-print-agent.exe)", R"("C:\Program Files\Tovrin\tovrin-print-agent.exe")"},
      {R"(C:\Tovrin\tovrin-print-agent.exe)", R"(C:\Tovrin\tovrin-print-agent.exe)"},
      {"C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
      {"", R"("")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},  // the closing quote stays a quote
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes not before a quote stay single
  };
  for (const Case& c : cases) EXPECT_EQ(base::QuoteArg(c.in), c.out) << c.in;
}

}  // namespace
