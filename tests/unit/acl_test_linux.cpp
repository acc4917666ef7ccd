// The data directory on Linux: owned by root, folders 0755, files 0644,
// and symbolic links never followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/acl.h"
#include "tests/unit/test_dir.h"

namespace {

namespace fs = std::filesystem;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner ownerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

void giveAway(const fs::path& p, mode_t mode) {
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

TEST(AclLinuxTest, ProtectTreeGivesEverythingToRootWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testing_support::TempDir dir;
  const fs::path root = fs::path(dir.Path()) / "print-agent";
  const fs::path outside = fs::path(dir.Path()) / "outside";
  fs::create_directories(root / "updates");
  fs::create_directories(root / "cache" / "deep");
  fs::create_directories(outside);
  std::ofstream(root / "config.json") << "{}";
  std::ofstream(root / "cache" / "deep" / "file") << "x";
  std::ofstream(outside / "secret") << "s";
  giveAway(root, 0777);
  giveAway(root / "updates", 0775);
  giveAway(root / "config.json", 04777);
  giveAway(root / "cache", 0700);
  giveAway(root / "cache" / "deep" / "file", 0600);
  giveAway(outside, 0700);
  giveAway(outside / "secret", 0600);
  fs::create_symlink(outside, root / "link-to-folder");
  fs::create_symlink(outside / "secret", root / "link-to-file");

  ASSERT_TRUE(base::MayProtect());
  auto s = base::ProtectTree(root.string(), {"tray.log"});
  ASSERT_TRUE(s) << s.error().message();

  struct Want {
    fs::path path;
    mode_t mode;
  };
  for (const Want& w : {Want{root, 0755}, Want{root / "updates", 0755}, Want{root / "config.json", 0644},
                        Want{root / "cache", 0755}, Want{root / "cache" / "deep", 0755},
                        Want{root / "cache" / "deep" / "file", 0644}}) {
    Owner o = ownerOf(w.path);
    EXPECT_EQ(o.uid, 0u) << w.path;
    EXPECT_EQ(o.gid, 0u) << w.path;
    EXPECT_EQ(o.mode, w.mode) << w.path;
  }
  // Links stay links, and what they point to is untouched.
  EXPECT_TRUE(fs::is_symlink(root / "link-to-folder"));
  for (const Want& w : {Want{outside, 0700}, Want{outside / "secret", 0600}}) {
    Owner o = ownerOf(w.path);
    EXPECT_EQ(o.uid, 65534u) << w.path;
    EXPECT_EQ(o.mode, w.mode) << w.path;
  }
}

TEST(AclLinuxTest, ALinkInPlaceOfTheDataDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testing_support::TempDir dir;
  const fs::path target = fs::path(dir.Path()) / "elsewhere";
  fs::create_directories(target);
  giveAway(target, 0777);
  fs::create_symlink(target, fs::path(dir.Path()) / "print-agent");

  auto s = base::ProtectTree((fs::path(dir.Path()) / "print-agent").string(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(ownerOf(target).uid, 65534u);
  EXPECT_EQ(ownerOf(target).mode, 0777u);
  EXPECT_FALSE(base::ProtectFolder((fs::path(dir.Path()) / "print-agent").string()));
}

TEST(AclLinuxTest, ForeignEntriesAreFoundWithoutFollowingLinksAndTheTreeIsSetAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testing_support::TempDir dir;
  const fs::path root = fs::path(dir.Path()) / "print-agent";
  const fs::path outside = fs::path(dir.Path()) / "outside";
  fs::create_directories(root / "updates");
  fs::create_directories(outside);
  std::ofstream(root / "config.json") << "{}";
  std::ofstream(outside / "planted") << "x";
  giveAway(outside / "planted", 0644);
  fs::create_symlink(outside, root / "link");  // root's link to a foreign folder: not walked
  const base::TreeOps ops = base::LocalTree();

  auto found = base::FindForeign(ops, root.string());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(*found) << (*found)->path;

  std::ofstream(root / "updates" / "setup") << "x";
  giveAway(root / "updates" / "setup", 0755);
  found = base::FindForeign(ops, root.string());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, (root / "updates" / "setup").string());
  EXPECT_EQ((*found)->owner, "nobody (uid 65534)");

  // Moved aside twice in the same second: the second takes another name and
  // the first stays as it was.
  auto line = base::SetAsideUntrusted(ops, root.string(), true);
  ASSERT_TRUE(line && *line) << (line ? "trusted" : line.error().message());
  EXPECT_FALSE(fs::exists(root));
  fs::create_directories(root);
  giveAway(root, 0755);
  auto again = base::SetAsideUntrusted(ops, root.string(), true);
  ASSERT_TRUE(again && *again);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.Path())) aside.push_back(e.path().filename().string());
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u);  // outside and two trees set aside
  EXPECT_EQ(aside[0], "outside");
  EXPECT_EQ(aside[1].rfind("print-agent.untrusted-", 0), 0u) << aside[1];
  EXPECT_EQ(aside[2].rfind("print-agent.untrusted-", 0), 0u) << aside[2];
  // Within one second the second name gets "-2"; the first tree is whole.
  const fs::path first = fs::path(dir.Path()) / aside[1];
  EXPECT_TRUE(fs::exists(first / "updates" / "setup"));
  EXPECT_NE((*line)->find(" was moved to " + first.string() + " and"), std::string::npos) << **line;
}

}  // namespace
