// A quoted program path reads back as the path itself.
#include <gtest/gtest.h>

#include "cmd/agent/install.h"
#include "internal/base/win32.h"
#include "internal/base/command_line.h"
// after <windows.h>
#include <shellapi.h>

namespace {

TEST(InstallWindowsTest, QuotedPathsReadBackWhole) {
  for (const char* path : {R"(C:\Program Files\Tovrin Print Agent\tovrin-print-agent.exe)",
                           R"(C:\Tovrin\tovrin-print-agent.exe)", "C:\\a\tb\\", R"(C:\trailing blank \)",
                           R"(C:\odd"quote\x y)"}) {
    // Not first: the first word (the program) is read by simpler rules.
    std::wstring line = L"prog " + base::Widen(base::QuoteArg(path)) + L" next";
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3) << path;
    EXPECT_EQ(base::Narrow(argv[1]), path);
    EXPECT_EQ(std::wstring(argv[2]), L"next");
    LocalFree(argv);
  }
}

}  // namespace
