// The systemd unit and the steps of installing and removing it, against a
// unit folder of the test's own and a recording systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/agent/install.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "tests/unit/test_dir.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Section -> key -> values (a key may repeat).
using Unit = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Unit parseUnit(const std::string& text) {
  Unit unit;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    unit[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
}

TEST(InstallLinuxTest, UnitRunsTheProgramAsASandboxedNotifyServiceThatRestarts) {
  auto text = agent::RenderUnit("/opt/tovrin/tovrin-print-agent");
  ASSERT_TRUE(text) << text.error().message();
  Unit want = {
      {"Unit",
       {{"Description", {"Tovrin Print Agent"}},
        {"After", {"network.target cups.service"}},
        {"StartLimitIntervalSec", {"0"}}}},
      {"Service",
       {{"Type", {"notify"}},
        {"ExecStart", {"/opt/tovrin/tovrin-print-agent"}},
        {"Restart", {"on-failure"}},
        {"RestartSec", {"5"}},
        {"TimeoutStopSec", {"30"}},
        {"User", {"tovrin-print-agent"}},
        {"Group", {"tovrin-print-agent"}},
        {"StateDirectory", {"tovrin/print-agent"}},
        {"StateDirectoryMode", {"0755"}},
        {"UMask", {"0022"}},
        {"NoNewPrivileges", {"yes"}},
        {"CapabilityBoundingSet", {""}},
        {"AmbientCapabilities", {""}},
        {"RestrictSUIDSGID", {"yes"}},
        {"ProtectSystem", {"strict"}},
        {"ProtectHome", {"yes"}},
        {"PrivateTmp", {"yes"}},
        {"PrivateDevices", {"yes"}},
        {"PrivateMounts", {"yes"}},
        {"ProtectProc", {"invisible"}},
        {"ProtectKernelTunables", {"yes"}},
        {"ProtectKernelModules", {"yes"}},
        {"ProtectKernelLogs", {"yes"}},
        {"ProtectControlGroups", {"yes"}},
        {"ProtectClock", {"yes"}},
        {"ProtectHostname", {"yes"}},
        {"RestrictNamespaces", {"yes"}},
        {"RestrictRealtime", {"yes"}},
        {"LockPersonality", {"yes"}},
        {"MemoryDenyWriteExecute", {"yes"}},
        {"RemoveIPC", {"yes"}},
        {"RestrictAddressFamilies", {"AF_UNIX AF_INET AF_INET6 AF_NETLINK"}},
        {"SystemCallArchitectures", {"native"}},
        {"SystemCallFilter", {"@system-service"}},
        {"SystemCallErrorNumber", {"EPERM"}}}},
      {"Install", {{"WantedBy", {"multi-user.target"}}}},
  };
  EXPECT_EQ(parseUnit(*text), want) << *text;
}

TEST(InstallLinuxTest, ProgramPathsAsSystemdReadsThem) {
  struct Case {
    const char* exe;
    const char* execStart;  // nullptr: refused
  } cases[] = {
      {"/opt/tovrin/agent", "/opt/tovrin/agent"},
      {"/opt/tovrin print/agent", "\"/opt/tovrin print/agent\""},
      {"/opt/100%/agent", "/opt/100%%/agent"},     // % starts a specifier
      {"/opt/$HOME/agent", "/opt/$HOME/agent"},    // the program name is not expanded
      {"/opt/caf\xc3\xa9/agent", "/opt/caf\xc3\xa9/agent"},
      {"/opt/back\\slash/agent", nullptr},
      {"/opt/it's/agent", nullptr},
      {"/opt/\"q\"/agent", nullptr},
      {"/opt/tab\there/agent", nullptr},
      {"/opt/line\nbreak/agent", nullptr},
      {"/opt/bad\xff/agent", nullptr},
      {"relative/agent", nullptr},
  };
  for (const Case& c : cases) {
    auto text = agent::RenderUnit(c.exe);
    if (!c.execStart) {
      EXPECT_FALSE(text) << c.exe;
      continue;
    }
    ASSERT_TRUE(text) << c.exe << ": " << text.error().message();
    EXPECT_EQ(parseUnit(*text)["Service"]["ExecStart"], std::vector<std::string>{c.execStart}) << c.exe;
  }
}

// A program that someone else can replace must not become the service.
TEST(InstallLinuxTest, ProgramMustBeChangeableByRootAlone) {
  const agent::PathEntry rootFolder{0, 0, S_IFDIR | 0755}, rootFile{0, 0, S_IFREG | 0755};
  const std::string refused = " can be changed by users who are not administrators; install the program in a folder "
                              "that only administrators can write";
  struct Case {
    const char* name;
    std::map<std::string, agent::PathEntry> changed;  // entries that differ from root's 0755
    const char* offender;                             // nullptr: accepted
  } cases[] = {
      {"all root's", {}, nullptr},
      {"only readable", {{"/opt/tovrin/agent", {0, 0, S_IFREG | 0500}}}, nullptr},
      {"file of another user", {{"/opt/tovrin/agent", {1000, 0, S_IFREG | 0755}}}, "/opt/tovrin/agent"},
      {"file writable by its group", {{"/opt/tovrin/agent", {0, 50, S_IFREG | 0775}}}, "/opt/tovrin/agent"},
      {"file writable by root's group", {{"/opt/tovrin/agent", {0, 0, S_IFREG | 0775}}}, "/opt/tovrin/agent"},
      {"file writable by anyone", {{"/opt/tovrin/agent", {0, 0, S_IFREG | 0757}}}, "/opt/tovrin/agent"},
      {"sticky bit on a file", {{"/opt/tovrin/agent", {0, 0, S_IFREG | 01777}}}, "/opt/tovrin/agent"},
      {"folder of another user", {{"/opt/tovrin", {1000, 1000, S_IFDIR | 0755}}}, "/opt/tovrin"},
      {"folder writable by a group", {{"/opt/tovrin", {0, 50, S_IFDIR | 02775}}}, "/opt/tovrin"},
      {"folder writable by anyone", {{"/opt/tovrin", {0, 0, S_IFDIR | 0777}}}, "/opt/tovrin"},
      {"folder two up", {{"/opt", {0, 0, S_IFDIR | 0777}}}, "/opt"},
      {"the root folder", {{"/", {0, 0, S_IFDIR | 0775}}}, "/"},
      {"sticky shared folder above", {{"/opt", {0, 0, S_IFDIR | 01777}}}, nullptr},
      {"sticky shared folder of a user", {{"/opt", {1000, 0, S_IFDIR | 01777}}}, "/opt"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    auto s = agent::CheckProgramPath("/opt/tovrin/agent", [&](const std::string& path) -> base::Result<agent::PathEntry> {
      seen.push_back(path);
      if (auto it = c.changed.find(path); it != c.changed.end()) return it->second;
      return path == "/opt/tovrin/agent" ? rootFile : rootFolder;
    });
    if (!c.offender) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(seen, (std::vector<std::string>{"/opt/tovrin/agent", "/opt/tovrin", "/opt", "/"})) << c.name;
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "cannot register the service: \"" + std::string(c.offender) + "\"" + refused)
        << c.name;
  }

  auto s = agent::CheckProgramPath("/opt/agent", [](const std::string& path) -> base::Result<agent::PathEntry> {
    return base::Errorf("cannot inspect {}: permission denied", base::Quote(path));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot register the service: cannot inspect \"/opt/agent\": permission denied");
}

// The check looks at the file that runs, not at the link to it.
TEST(InstallLinuxTest, ProgramCheckFollowsLinksToTheRealFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string shared = dir.File("shared"), safe = dir.File("safe");
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(safe);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(safe.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(safe + "/agent", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod((safe + "/agent").c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFile(shared + "/agent", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod((shared + "/agent").c_str(), 0755), 0);
  std::filesystem::create_symlink(safe + "/agent", shared + "/to-safe");
  std::filesystem::create_symlink(shared + "/agent", safe + "/to-shared");

  auto s = agent::CheckProgram(shared + "/to-safe");
  EXPECT_TRUE(s) << s.error().message();
  s = agent::CheckProgram(safe + "/to-shared");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cannot register the service: " + base::Quote(shared) + " can be changed"))
      << s.error().message();
  s = agent::CheckProgram(dir.File("missing"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cannot register the service: cannot resolve")) << s.error().message();
}

class SystemdHostTest : public ::testing::Test {
 protected:
  agent::SystemdHost host() {
    agent::SystemdHost h;
    h.unitDir = dir.Path();
    h.root = true;
    h.systemdRunning = true;
    h.systemctl = [this](const std::vector<std::string>& args) -> base::Status {
      calls.push_back(args);
      if (!args.empty() && args[0] == failing) return base::Fail("systemctl " + failing + ": failed");
      return {};
    };
    h.sysusers = [this](const std::vector<std::string>& args) -> base::Status {
      calls.push_back(args);
      calls.back().insert(calls.back().begin(), "systemd-sysusers");
      if (failing == "systemd-sysusers") return base::Fail("systemd-sysusers: failed");
      return {};
    };
    return h;
  }
  std::string unitFile() const { return dir.File(agent::kUnitName); }

  testing_support::TempDir dir;
  Calls calls;
  std::string failing;  // the systemctl verb that fails
};

const std::vector<std::string> kMakeUser = {"systemd-sysusers", "--inline",
                                            "u tovrin-print-agent - \"Tovrin Print Agent\""};

TEST_F(SystemdHostTest, InstallMakesTheUserWritesTheUnitThenReloadsEnablesAndStarts) {
  const std::string exe = "/usr/lib/tovrin/tovrin-print-agent";
  auto s = agent::InstallUnit(host(), exe);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*base::ReadFile(unitFile()), *agent::RenderUnit(exe));
  struct stat st {};
  ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(calls,
            (Calls{kMakeUser, {"daemon-reload"}, {"enable", agent::kUnitName}, {"restart", agent::kUnitName}}));
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  // Installing again replaces the unit: restart stops the old service first.
  calls.clear();
  s = agent::InstallUnit(host(), "/opt/other/tovrin-print-agent");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*base::ReadFile(unitFile()), *agent::RenderUnit("/opt/other/tovrin-print-agent"));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"restart", agent::kUnitName}));
}

TEST_F(SystemdHostTest, WithoutRootOrSystemdNothingChanges) {
  struct Case {
    bool root;
    bool running;
    const char* error;
  } cases[] = {
      {false, true, "cannot connect to service manager (run as root): operation not permitted"},
      {false, false, "cannot connect to service manager (run as root): operation not permitted"},
      {true, false, "cannot connect to service manager: systemd is not running"},
  };
  for (const Case& c : cases) {
    agent::SystemdHost h = host();
    h.root = c.root;
    h.systemdRunning = c.running;
    auto s = agent::InstallUnit(h, "/usr/bin/tovrin-print-agent");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    auto r = agent::RemoveUnit(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST_F(SystemdHostTest, FailuresOfSystemctlNameTheirStep) {
  struct Case {
    const char* failing;
    const char* prefix;
  } cases[] = {
      {"daemon-reload", "cannot create service: systemctl daemon-reload: failed"},
      {"enable", "cannot create service: systemctl enable: failed"},
      {"restart", "service installed but failed to start: systemctl restart: failed"},
  };
  for (const Case& c : cases) {
    failing = c.failing;
    auto s = agent::InstallUnit(host(), "/usr/bin/tovrin-print-agent");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.prefix);
    // What was done stays done: the unit file is there.
    EXPECT_TRUE(std::filesystem::exists(unitFile()));
  }
  // Without the user the unit can't start: nothing is written.
  failing = "systemd-sysusers";
  std::filesystem::remove(unitFile());
  auto s = agent::InstallUnit(host(), "/usr/bin/tovrin-print-agent");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot create service: systemd-sysusers: failed");
  EXPECT_FALSE(std::filesystem::exists(unitFile()));

  s = agent::InstallUnit(host(), "/usr/bin/bad\\path");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("cannot create service: systemd can't start a program whose path holds"))
      << s.error().message();
}

TEST_F(SystemdHostTest, RemoveRequestsTheStopDisablesAndDeletes) {
  auto s = agent::RemoveUnit(host());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "service tovrin-print-agent.service is not installed");
  EXPECT_TRUE(calls.empty());

  ASSERT_TRUE(agent::InstallUnit(host(), "/usr/bin/tovrin-print-agent"));
  calls.clear();
  failing = "stop";  // an already stopped service: no reason to fail
  s = agent::RemoveUnit(host());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(std::filesystem::exists(unitFile()));
  EXPECT_EQ(calls, (Calls{{"stop", "--no-block", agent::kUnitName}, {"disable", agent::kUnitName}, {"daemon-reload"}}));

  ASSERT_TRUE(agent::InstallUnit(host(), "/usr/bin/tovrin-print-agent"));
  failing = "disable";
  s = agent::RemoveUnit(host());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot delete service: systemctl disable: failed");
}

}  // namespace
