// The permissions of the data directory, as descriptors: who may do what.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/acl.h"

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

}  // namespace
