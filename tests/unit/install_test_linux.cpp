// The systemd unit and the steps of installing and removing it, against a
// unit folder of the test's own and a recording systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/agent/install.h"
#include "internal/base/files.h"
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

TEST(InstallLinuxTest, UnitRunsTheProgramAsANotifyServiceThatRestarts) {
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
        {"UMask", {"0022"}}}},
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
    return h;
  }
  std::string unitFile() const { return dir.File(agent::kUnitName); }

  testing_support::TempDir dir;
  Calls calls;
  std::string failing;  // the systemctl verb that fails
};

TEST_F(SystemdHostTest, InstallWritesTheUnitThenReloadsEnablesAndStarts) {
  const std::string exe = "/usr/lib/tovrin/tovrin-print-agent";
  auto s = agent::InstallUnit(host(), exe);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*base::ReadFile(unitFile()), *agent::RenderUnit(exe));
  struct stat st {};
  ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(calls, (Calls{{"daemon-reload"}, {"enable", agent::kUnitName}, {"restart", agent::kUnitName}}));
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
  auto s = agent::InstallUnit(host(), "/usr/bin/bad\\path");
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
