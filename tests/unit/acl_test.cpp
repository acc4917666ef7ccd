// The permissions of the data directory, as descriptors: who may do what.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/acl.h"
#include "internal/base/files.h"

namespace {

// Rights of file objects that let the holder change, remove or
// re-permission an entry (Windows values).
constexpr uint32_t kWriteData = 0x2, kAppendData = 0x4, kWriteEa = 0x10, kDeleteChild = 0x40, kWriteAttributes = 0x100;
constexpr uint32_t kDelete = 0x10000, kWriteDac = 0x40000, kWriteOwner = 0x80000;
constexpr uint32_t kAnyWrite = kWriteData | kAppendData | kWriteEa | kWriteAttributes | kDeleteChild | kDelete |
                               kWriteDac | kWriteOwner;

TEST(AclTest, SddlOfEachDescriptor) {
  EXPECT_EQ(base::ToSddl(base::ProtectedFolder()), "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(base::ToSddl(base::ProtectedFile()), "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  EXPECT_EQ(base::ToSddl(base::SharedLogFile()),
            "O:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x12019f;;;IU)");
}

TEST(AclTest, OnlyAdministratorsAndSystemMayChangeAnything) {
  struct Case {
    const char* name;
    base::Descriptor d;
    bool inheritable;
  };
  for (const Case& c : {Case{"folder", base::ProtectedFolder(), true}, Case{"file", base::ProtectedFile(), false},
                        Case{"shared log", base::SharedLogFile(), false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.owner, base::kSidAdministrators);
    bool system = false, admins = false, users = false;
    for (const base::AllowEntry& e : c.d.entries) {
      EXPECT_EQ(e.inheritable, c.inheritable) << e.sid;
      if (e.sid == base::kSidSystem || e.sid == base::kSidAdministrators) {
        EXPECT_EQ(e.mask, base::kFileAllAccess) << e.sid;
        (e.sid == base::kSidSystem ? system : admins) = true;
      } else if (e.sid == base::kSidUsers) {
        EXPECT_EQ(e.mask & kAnyWrite, 0u);
        EXPECT_NE(e.mask & 0x1, 0u);  // read data / list folder
        users = true;
      } else if (e.sid == base::kSidInteractive) {
        EXPECT_STREQ(c.name, "shared log");
        // Writes its lines, nothing more: no delete, rename or re-permission.
        EXPECT_EQ(e.mask & (kWriteData | kAppendData), kWriteData | kAppendData);
        EXPECT_EQ(e.mask & (kDelete | kDeleteChild | kWriteDac | kWriteOwner), 0u);
      } else {
        ADD_FAILURE() << "unexpected entry for " << e.sid;
      }
    }
    EXPECT_TRUE(system && admins && users);
  }
}

TEST(AclTest, TrustedOwners) {
  const std::string self = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* sid;
    bool trusted;
  };
  for (const Case& c : {Case{"S-1-5-18", true}, Case{"S-1-5-32-544", true},
                        Case{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
                        Case{"s-1-5-21-1-2-3-1001", true},   // self, however it is spelled
                        Case{"S-1-5-21-1-2-3-1002", false},  // another user
                        Case{"S-1-5-7", false},              // anonymous: another Unix user under Wine
                        Case{"S-1-5-32-545", false},         // Users
                        Case{"S-1-5-11", false},             // Authenticated Users
                        Case{"S-1-5-18-1", false}, Case{"", false}}) {
    EXPECT_EQ(base::TrustedWindowsOwner(c.sid, self), c.trusted) << c.sid;
  }
  EXPECT_FALSE(base::TrustedWindowsOwner("", ""));  // an unknown self trusts nobody extra
  EXPECT_TRUE(base::TrustedUnixOwner(0, 1000));
  EXPECT_TRUE(base::TrustedUnixOwner(1000, 1000));
  EXPECT_FALSE(base::TrustedUnixOwner(65534, 1000));
  EXPECT_FALSE(base::TrustedUnixOwner(65534, 0));
  // the service's own account owns its tree also when root looks at it
  EXPECT_TRUE(base::TrustedUnixOwner(998, 0, 998));
  EXPECT_FALSE(base::TrustedUnixOwner(65534, 0, 998));
  EXPECT_FALSE(base::TrustedUnixOwner(static_cast<uint32_t>(-1), 0));  // no service account trusts nobody extra
}

// A file system in a table: path -> entry; folders list what lies below.
class FakeTree {
 public:
  void Folder(const std::string& path, bool trusted = true) { entries_[path] = {true, true, trusted, owner(trusted)}; }
  void File(const std::string& path, bool trusted = true) { entries_[path] = {true, false, trusted, owner(trusted)}; }
  void Unlistable(const std::string& path) { unlistable_.push_back(path); }

  base::TreeOps Ops() {
    base::TreeOps ops;
    ops.inspect = [this](const std::string& path) -> base::Result<base::OwnedEntry> {
      inspected.push_back(path);
      if (path.find("broken") != std::string::npos) return base::Fail("cannot open " + path + ": access denied");
      auto it = entries_.find(path);
      return it == entries_.end() ? base::OwnedEntry{} : it->second;
    };
    ops.list = [this](const std::string& folder) -> base::Result<std::vector<std::string>> {
      for (const auto& u : unlistable_) {
        if (u == folder) return base::Fail("cannot list " + folder + ": access denied");
      }
      std::vector<std::string> names;
      const std::string prefix = base::JoinPath(folder, "");
      for (const auto& [path, _] : entries_) {
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path.find_first_of("/\\", prefix.size()) == std::string::npos) {
          names.push_back(path.substr(prefix.size()));
        }
      }
      return names;
    };
    ops.lock = [this](const std::string& folder) -> base::Status {
      locked.push_back(folder);
      return {};
    };
    ops.moveAside = [this](const std::string& root) -> base::Result<std::string> {
      moved.push_back(root);
      if (refuseMove) return base::Fail("cannot rename " + root + ": sharing violation");
      return root + ".untrusted-20250102-030405";
    };
    return ops;
  }

  std::vector<std::string> inspected, locked, moved;
  bool refuseMove = false;

 private:
  static std::string owner(bool trusted) { return trusted ? "root (uid 0)" : "nobody (uid 65534)"; }
  std::map<std::string, base::OwnedEntry> entries_;
  std::vector<std::string> unlistable_;
};

std::string P(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out = out.empty() ? p : base::JoinPath(out, p);
  return out;
}

TEST(AclTest, FindForeignWalksTheWholeTreeButNoLink) {
  const std::string root = "data";
  struct Case {
    const char* what;
    std::function<void(FakeTree&)> plant;
    std::string foundPath;  // empty: trusted
    std::string foundOwner;
  };
  const Case cases[] = {
      {"missing root", [](FakeTree&) {}, "", ""},
      {"everything trusted",
       [&](FakeTree& t) {
         t.Folder(root);
         t.File(P({"data", "config.json"}));
         t.Folder(P({"data", "updates"}));
         t.File(P({"data", "updates", "setup.exe"}));
       },
       "", ""},
      {"root itself foreign", [&](FakeTree& t) { t.Folder(root, false); }, "data", "nobody (uid 65534)"},
      {"planted settings",
       [&](FakeTree& t) {
         t.Folder(root);
         t.File(P({"data", "config.json"}), false);
       },
       P({"data", "config.json"}), "nobody (uid 65534)"},
      {"a file deep down",
       [&](FakeTree& t) {
         t.Folder(root);
         t.Folder(P({"data", "updates"}));
         t.Folder(P({"data", "updates", "old"}));
         t.File(P({"data", "updates", "old", "x.exe"}), false);
       },
       P({"data", "updates", "old", "x.exe"}), "nobody (uid 65534)"},
      {"a trusted link is not followed",
       [&](FakeTree& t) {
         t.Folder(root);
         t.File(P({"data", "link"}));  // not a folder: a link reads as a plain entry
         t.File(P({"data", "link", "behind"}), false);
       },
       "", ""},
      {"an entry that can't be inspected",
       [&](FakeTree& t) {
         t.Folder(root);
         t.File(P({"data", "broken"}));
       },
       P({"data", "broken"}), "unknown (cannot open " + P({"data", "broken"}) + ": access denied)"},
      {"a folder that can't be listed",
       [&](FakeTree& t) {
         t.Folder(root);
         t.Folder(P({"data", "updates"}));
         t.Unlistable(P({"data", "updates"}));
       },
       P({"data", "updates"}), "unknown (cannot list " + P({"data", "updates"}) + ": access denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree tree;
    c.plant(tree);
    auto found = base::FindForeign(tree.Ops(), root);
    ASSERT_TRUE(found) << found.error().message();
    if (c.foundPath.empty()) {
      EXPECT_FALSE(*found) << (*found)->path;
      continue;
    }
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->path, c.foundPath);
    EXPECT_EQ((*found)->owner, c.foundOwner);
  }
}

// The tray's log may be the logged-on user's own (an older tray made it);
// that alone must not cost the service its settings at an upgrade. Only a
// plain file directly inside the data directory is passed over.
TEST(AclTest, FindForeignPassesOverTheUsersOwnTrayLog) {
  const std::vector<std::string> shared = {"tray.log", "tray.log.old"};
  FakeTree tree;
  tree.Folder("data");
  tree.File(P({"data", "config.json"}));
  tree.File(P({"data", "tray.log"}), false);
  tree.File(P({"data", "tray.log.old"}), false);
  auto found = base::FindForeign(tree.Ops(), "data", shared);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  found = base::FindForeign(tree.Ops(), "data");  // without the exception it is foreign
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, P({"data", "tray.log"}));

  FakeTree planted;
  planted.Folder("data");
  planted.Folder(P({"data", "tray.log"}), false);  // a folder of that name is no log
  planted.Folder(P({"data", "updates"}));
  planted.File(P({"data", "updates", "tray.log"}), false);  // nor is a file of that name further down
  found = base::FindForeign(planted.Ops(), "data", shared);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, P({"data", "tray.log"}));
  planted.Folder(P({"data", "tray.log"}));
  found = base::FindForeign(planted.Ops(), "data", shared);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, P({"data", "updates", "tray.log"}));
}

TEST(AclTest, FindForeignLocksEachTrustedFolderBeforeListingIt) {
  FakeTree tree;
  tree.Folder("data");
  tree.Folder(P({"data", "a"}));
  tree.Folder(P({"data", "b"}), false);
  tree.File(P({"data", "b", "c"}));
  auto found = base::FindForeign(tree.Ops(), "data");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->path, P({"data", "b"}));
  // The foreign folder is neither locked nor listed.
  EXPECT_EQ(tree.locked, (std::vector<std::string>{"data", P({"data", "a"})}));

  FakeTree deep;
  std::string path = "data";
  deep.Folder(path);
  for (int i = 0; i < 40; ++i) deep.Folder(path = base::JoinPath(path, "d"));
  found = base::FindForeign(deep.Ops(), "data");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->owner, "unknown (too deep to check)");
}

TEST(AclTest, SetAsideUntrusted) {
  const std::string config = P({"data", "config.json"});
  {
    SCOPED_TRACE("trusted: nothing moves, nothing to log");
    FakeTree tree;
    tree.Folder("data");
    tree.File(config);
    auto r = base::SetAsideUntrusted(tree.Ops(), "data", true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(tree.moved.empty());
  }
  {
    SCOPED_TRACE("foreign, may protect: moved aside with one line");
    FakeTree tree;
    tree.Folder("data");
    tree.File(config, false);
    auto r = base::SetAsideUntrusted(tree.Ops(), "data", true);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "untrusted data directory set aside: " + config +
                       " is owned by nobody (uid 65534); data was moved to data.untrusted-20250102-030405 and the "
                       "agent starts from defaults");
    EXPECT_EQ(tree.moved, std::vector<std::string>{"data"});
  }
  {
    SCOPED_TRACE("foreign, may not protect: refused, nothing locked or moved");
    FakeTree tree;
    tree.Folder("data");
    tree.File(config, false);
    auto r = base::SetAsideUntrusted(tree.Ops(), "data", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data directory data is not trusted: " + config +
                                       " is owned by nobody (uid 65534); the service sets it aside at its next start");
    EXPECT_TRUE(tree.moved.empty());
    EXPECT_TRUE(tree.locked.empty());
  }
  {
    SCOPED_TRACE("the move fails: an error, never the foreign tree");
    FakeTree tree;
    tree.Folder("data");
    tree.File(config, false);
    tree.refuseMove = true;
    auto r = base::SetAsideUntrusted(tree.Ops(), "data", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data directory data is not trusted (" + config +
                                       " is owned by nobody (uid 65534)) and cannot be set aside: cannot rename "
                                       "data: sharing violation");
  }
}

TEST(AclTest, AsideName) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(base::AsideName("/var/lib/tovrin/print-agent", t, 1), "/var/lib/tovrin/print-agent.untrusted-20250102-030405");
  EXPECT_EQ(base::AsideName("C:\\PrintAgent", t, 3), "C:\\PrintAgent.untrusted-20250102-030405-3");
}

}  // namespace
