// The data directory's descriptors as Windows reads them, and applying them
// to a folder tree. (Wine keeps no file ACLs: it maps a DACL onto Unix mode
// bits and makes a descriptor up when asked, so what was set can't be read
// back from a file here; the parsed descriptors are checked instead.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/acl.h"
#include "internal/base/win32.h"
#include "tests/unit/test_dir.h"
// after <windows.h>
#include <sddl.h>

namespace {

struct Expected {
  WELL_KNOWN_SID_TYPE sid;
  DWORD mask;
};

TEST(AclWindowsTest, WindowsReadsEachDescriptorAsMeant) {
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  const DWORD all = FILE_ALL_ACCESS, readExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  struct Case {
    const char* name;
    base::Descriptor d;
    BYTE flags;
    std::vector<Expected> aces;
  };
  const std::vector<Case> cases = {
      {"folder", base::ProtectedFolder(), inherit,
       {{WinLocalSystemSid, all}, {WinBuiltinAdministratorsSid, all}, {WinBuiltinUsersSid, readExecute}}},
      {"file", base::ProtectedFile(), 0,
       {{WinLocalSystemSid, all}, {WinBuiltinAdministratorsSid, all}, {WinBuiltinUsersSid, readExecute}}},
      {"shared log", base::SharedLogFile(), 0,
       {{WinLocalSystemSid, all},
        {WinBuiltinAdministratorsSid, all},
        {WinBuiltinUsersSid, readExecute},
        {WinInteractiveSid, FILE_GENERIC_READ | FILE_GENERIC_WRITE}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(base::Widen(base::ToSddl(c.d)).c_str(),
                                                                     SDDL_REVISION_1, &sd, nullptr))
        << GetLastError();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_TRUE(control & SE_DACL_PRESENT);

    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    EXPECT_TRUE(owner && IsWellKnownSid(owner, WinBuiltinAdministratorsSid));

    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl);
    ASSERT_EQ(dacl->AceCount, c.aces.size());
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      SCOPED_TRACE(i);
      void* raw = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &raw));
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Header.AceFlags, c.flags);
      EXPECT_EQ(ace->Mask, c.aces[i].mask);
      EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, c.aces[i].sid));
    }
    LocalFree(sd);
  }
}

TEST(AclWindowsTest, ProtectingATreeKeepsItsContent) {
  testing_support::TempDir dir;
  ASSERT_TRUE(base::MayProtect());  // Wine's user is an administrator
  const std::filesystem::path root = std::filesystem::path(dir.Path()) / "PrintAgent";
  std::filesystem::create_directories(root / "updates" / "nested");
  std::ofstream(root / "config.json") << "{}";
  std::ofstream(root / "tray.log") << "line";
  std::ofstream(root / "updates" / "nested" / "setup.exe") << "MZ";

  for (int run = 0; run < 2; ++run) {  // every start of the agent protects again
    auto s = base::ProtectTree(root.string(), {"tray.log", "tray.log.old"});
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(std::filesystem::file_size(root / "config.json"), 2u);
  EXPECT_EQ(std::filesystem::file_size(root / "tray.log"), 4u);
  EXPECT_EQ(std::filesystem::file_size(root / "updates" / "nested" / "setup.exe"), 2u);
  EXPECT_FALSE(std::filesystem::exists(root / "tray.log.old"));  // made by the service only

  // The service makes the tray's files; an existing one keeps its lines.
  for (const char* name : {"tray.log", "tray.log.old"}) {
    auto s = base::MakeSharedFile((root / name).string());
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(std::filesystem::file_size(root / "tray.log"), 4u);
  EXPECT_EQ(std::filesystem::file_size(root / "tray.log.old"), 0u);

  // A missing data directory is made; so is a missing folder above it.
  auto s = base::ProtectFolder((std::filesystem::path(dir.Path()) / "Tovrin").string());
  ASSERT_TRUE(s) << s.error().message();
  s = base::ProtectTree((std::filesystem::path(dir.Path()) / "Tovrin" / "PrintAgent").string(), {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(dir.Path()) / "Tovrin" / "PrintAgent"));
}

TEST(AclWindowsTest, WhatThisProcessMadeIsTrusted) {
  testing_support::TempDir dir;
  const std::filesystem::path root = std::filesystem::path(dir.Path()) / "PrintAgent";
  std::filesystem::create_directories(root / "updates");
  std::ofstream(root / "config.json") << "{}";
  const base::TreeOps ops = base::LocalTree();
  auto entry = ops.inspect((root / "config.json").string());
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE(entry->exists && entry->trusted && !entry->folder) << entry->owner;
  EXPECT_NE(entry->owner.find("(S-1-5-"), std::string::npos) << entry->owner;
  auto r = base::SetAsideUntrusted(ops, root.string(), true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r) << **r;
  EXPECT_TRUE(std::filesystem::exists(root / "config.json"));
  entry = ops.inspect((root / "missing").string());
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->exists);
}

}  // namespace
