#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/logx/existing.h"
#include "internal/logx/logx.h"
#include "tests/unit/test_dir.h"

namespace {

using testing_support::TempDir;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { logx::Close(); }
  TempDir dir;
};

TEST_F(LogTest, LineFormatAndTrailingLineFeed) {
  std::string path = dir.File("logs/print-agent.log");
  logx::Init(path);
  EXPECT_EQ(logx::Path(), path);
  logx::Logf("hello {} {}", "world", 42);
  logx::Log("ends with a line feed\n");
  logx::Log("two\nlines");
  std::string text = *base::ReadFile(path);
  // [YYYY-MM-DD HH:MM:SS] message
  ASSERT_GE(text.size(), 22u);
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text[5], '-');
  EXPECT_EQ(text[11], ' ');
  EXPECT_EQ(text[14], ':');
  EXPECT_EQ(text.substr(20, 2), "] ");
  EXPECT_EQ(text.substr(22, 15), "hello world 42\n");
  EXPECT_NE(text.find("] ends with a line feed\n["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] two\nlines\n")) << text;
}

TEST_F(LogTest, RotationAboveTwoMiB) {
  struct Case {
    unsigned long long size;
    bool rotated;
  } cases[] = {{2097152, false}, {2097153, true}};
  for (const auto& c : cases) {
    std::string path = dir.File("print-agent.log");
    ASSERT_TRUE(base::WriteFile(path + ".old", "previous"));
    ASSERT_TRUE(base::WriteFile(path, std::string(c.size, 'x')));
    logx::Init(path);
    logx::Close();
    EXPECT_EQ(*base::FileSize(path), c.rotated ? 0ull : c.size) << c.size;
    EXPECT_EQ(*base::FileSize(path + ".old"), c.rotated ? c.size : 8ull) << c.size;
  }
}

TEST_F(LogTest, InitExistingCreatesNothing) {
  // A missing folder and a missing file stay missing: lines go nowhere but
  // standard error.
  const std::string inMissing = dir.File("missing/tray.log");
  logx::InitExisting(inMissing);
  EXPECT_EQ(logx::Path(), inMissing);
  logx::Log("lost");
  EXPECT_TRUE(base::FileMissing(base::DirName(inMissing)));
  const std::string missingFile = dir.File("tray.log");
  logx::InitExisting(missingFile);
  logx::Log("lost");
  EXPECT_TRUE(base::FileMissing(missingFile));

  // An existing file is appended to and never rotated.
  const std::string big(logx::kRotateAbove + 1, 'x');
  ASSERT_TRUE(base::WriteFile(missingFile, big));
  logx::InitExisting(missingFile);
  logx::Log("kept");
  logx::Close();
  std::string text = *base::ReadFile(missingFile);
  EXPECT_EQ(text.substr(0, big.size()), big);
  EXPECT_TRUE(text.ends_with("] kept\n"));
  EXPECT_TRUE(base::FileMissing(missingFile + ".old"));
}

TEST_F(LogTest, Tail) {
  auto lines = [](int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  EXPECT_EQ(logx::TailText(lines(10), 300), lines(10));
  std::string tail = logx::TailText(lines(1000), 300);
  EXPECT_TRUE(tail.starts_with("line 702\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("line 1000\n"));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 299);
  EXPECT_EQ(logx::TailText("a\nb\nc", 2), "b\nc");
  EXPECT_EQ(logx::TailText("", 300), "");
}

TEST_F(LogTest, TailOfMissingLogFails) {
  std::string path = dir.File("x.log");
  logx::Init(path);
  logx::Log("one");
  auto ok = logx::Tail(300);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ends_with("] one\n"));
  logx::Close();
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_FALSE(logx::Tail(300));
}

}  // namespace
