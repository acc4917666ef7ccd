// The Linux policy file counts only when root alone may have written it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/config/policy.h"
#include "tests/unit/test_dir.h"

namespace {

namespace fs = std::filesystem;

// A valid policy that sets one key, used to tell a file that counts (Kitchen appears) from one
// that is ignored.
const char* const kPolicy = R"({"default_printer": "Kitchen"})";

// Only root can chown the file to another owner, so the test skips otherwise. A file counts when
// root owns it and neither group nor others may write it. Read-only modes such as 0444 count as
// well.
TEST(PolicyFileLinux, HonouredOnlyWhenOnlyRootMayWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
  testing_support::TempDir dir;
  const std::string path = dir.File("print-agent-policy.json");

  // With no file there is an empty policy and no problem.
  auto read = config::ReadPolicyFile(path);
  EXPECT_EQ(read.policy, config::Policy{});
  EXPECT_TRUE(read.problems.empty());  // no file: nothing to say

  std::ofstream(path) << kPolicy;
  struct Case {
    uid_t uid;
    mode_t mode;
    std::string problem;  // "" when the file counts
  } cases[] = {
      {0, 0644, ""},
      {0, 0600, ""},
      {0, 0444, ""},
      {0, 0664, "users other than root may write it (mode 0664)"},
      {0, 0646, "users other than root may write it (mode 0646)"},
      {65534, 0644, "it belongs to nobody (uid 65534), not to root"},
  };
  for (const auto& c : cases) {
    // Group 0 in every row, so only the owner and the mode bits vary.
    ASSERT_EQ(::chown(path.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    read = config::ReadPolicyFile(path);
    if (c.problem.empty()) {
      EXPECT_EQ(read.policy.DefaultPrinter, "Kitchen") << c.mode;
      EXPECT_TRUE(read.problems.empty()) << c.mode;
    } else {
      EXPECT_EQ(read.policy, config::Policy{}) << c.problem;
      // A file that is ignored yields one problem: its path, then " ignored: " and the reason.
      EXPECT_EQ(read.problems, std::vector<std::string>{path + " ignored: " + c.problem});
    }
  }

  // A link is judged by the file it leads to.
  ASSERT_EQ(::chown(path.c_str(), 65534, 0), 0);
  // The owner is judged on the link's target, which nobody owns, but the problem names the link's
  // own path.
  const std::string link = dir.File("link.json");
  fs::create_symlink(path, link);
  EXPECT_EQ(config::ReadPolicyFile(link).problems,
            std::vector<std::string>{link + " ignored: it belongs to nobody (uid 65534), not to root"});

  // Problems inside a file name it.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // Once the owner is right, problems found inside the file carry a "path: " prefix instead of "
  // ignored:".
  std::ofstream(path, std::ios::trunc) << "{\"receipt_width_dots\": -1}";
  EXPECT_EQ(config::ReadPolicyFile(path).problems,
            std::vector<std::string>{path + ": receipt_width_dots: -1 is not a width in dots; ignored"});

  // A directory is refused before anything is read from it.
  fs::create_directory(dir.File("folder"));
  EXPECT_EQ(config::ReadPolicyFile(dir.File("folder")).problems,
            std::vector<std::string>{dir.File("folder") + " ignored: it is not a regular file"});
}

}  // namespace
