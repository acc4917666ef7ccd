// The program path that the service registration carries, who may change
// the registered program, and the retries while the service manager is locked.
#include <gtest/gtest.h>

#include <algorithm>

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

namespace {

using agent::AccessEntry;
using agent::ObjectSecurity;

constexpr const char* kSelf = "S-1-5-21-1-2-3-1001";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr uint32_t kReadExecute = 0x001200A9;
constexpr uint32_t kFullControl = 0x001F01FF;

// The DACL that Program Files' folders carry, more or less.
std::vector<AccessEntry> protectedEntries() {
  return {{"S-1-5-18", kFullControl},
          {"S-1-5-32-544", kFullControl},
          {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", kFullControl},
          {kUsers, kReadExecute},
          {"S-1-3-0", 0x10000000, true, true},  // CREATOR OWNER, inherit-only
          {"S-1-15-2-1", kReadExecute}};        // all application packages
}

TEST(ProgramRights, OnlyAdministratorsMayChangeTheProgram) {
  struct Case {
    const char* name;
    std::string owner;
    std::vector<AccessEntry> extra;
    bool changeable;
    bool hasDacl = true;
  } cases[] = {
      {"protected, owned by Administrators", "S-1-5-32-544", {}, false},
      {"owned by TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", {}, false},
      {"owned by the registering administrator", kSelf, {{kSelf, kFullControl}}, false},
      {"owned by another user", "S-1-5-21-1-2-3-1002", {}, true},
      {"owned by Anonymous", "S-1-5-7", {}, true},
      {"no DACL at all", "S-1-5-32-544", {}, true, false},
      {"users may write data", "S-1-5-32-544", {{kUsers, 0x0002}}, true},
      {"users may append (add a folder)", "S-1-5-32-544", {{kAuthenticatedUsers, 0x0004}}, true},
      {"users may delete", "S-1-5-32-544", {{kUsers, 0x00010000}}, true},
      {"users may delete children", "S-1-5-32-544", {{kUsers, 0x0040}}, true},
      {"users may change the DACL", "S-1-5-32-544", {{kUsers, 0x00040000}}, true},
      {"users may take ownership", "S-1-5-32-544", {{kUsers, 0x00080000}}, true},
      {"everyone: generic write", "S-1-5-32-544", {{"S-1-1-0", 0x40000000}}, true},
      {"everyone: generic all", "S-1-5-32-544", {{"S-1-1-0", 0x10000000}}, true},
      {"the modify right that C:\\ passes on, inherit-only", "S-1-5-32-544",
       {{kAuthenticatedUsers, 0x001301BF, true, true}}, false},
      {"a deny entry grants nothing", "S-1-5-32-544", {{kUsers, kFullControl, false}}, false},
      {"users may only write attributes and extended attributes", "S-1-5-32-544", {{kUsers, 0x0110}}, false},
      {"CREATOR OWNER on the object itself is a placeholder", "S-1-5-32-544", {{"S-1-3-0", kFullControl}}, false},
  };
  for (const Case& c : cases) {
    ObjectSecurity security{c.owner, c.hasDacl, protectedEntries()};
    security.dacl.insert(security.dacl.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(agent::ChangeableByOthers(security, kSelf), c.changeable) << c.name;
  }
  // Self is trusted only as self: another process's user is not.
  EXPECT_TRUE(agent::ChangeableByOthers({kSelf, true, protectedEntries()}, ""));
}

TEST(ProgramRights, RefusalNamesThePath) {
  EXPECT_EQ(agent::ChangeableProgramError(R"("C:\Users\ann\Downloads\tovrin-print-agent.exe")").message(),
            R"(cannot register the service: "C:\Users\ann\Downloads\tovrin-print-agent.exe" can be changed by )"
            "users who are not administrators; install the program in a folder that only administrators can write");
}

TEST(ServiceManagerLock, RetriesOnlyTheLockForABoundedTime) {
  struct Case {
    const char* name;
    std::vector<uint32_t> answers;  // the last one repeats
    uint32_t result;
    int attempts;
  } cases[] = {
      {"success at once", {0}, 0, 1},
      {"another error at once", {5}, 5, 1},
      {"locked, then success", {1055, 1055, 0}, 0, 3},
      {"locked, then another error", {1055, 1073}, 1073, 2},
      {"locked for good", {1055}, 1055, agent::kLockedWaitMs / agent::kLockedRetryMs + 1},
  };
  for (const Case& c : cases) {
    int attempts = 0, pauses = 0;
    uint32_t got = agent::RetryWhileLocked(
        [&] {
          size_t i = std::min<size_t>(attempts++, c.answers.size() - 1);
          return c.answers[i];
        },
        [&] { ++pauses; });
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    EXPECT_EQ(pauses, attempts - 1) << c.name;
  }
}

}  // namespace
