#include <gtest/gtest.h>

#include <vector>

#include "internal/updater/redirect.h"
#include "internal/updater/updater.h"

namespace {

using namespace std::chrono_literals;

int sign(int64_t v) { return (v > 0) - (v < 0); }

TEST(UpdaterVersions, CompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of compareVersions(a, b)
  } cases[] = {
      {"2.0.10", "2.0.9", 1},
      {"2.0.9", "2.0.10", -1},
      {"v2.1", "2.1.0", 0},
      {"v2.0.10", "2.0.9", 1},
      {"2.1", "2.0.4", 1},
      {"2.0.5-rc1", "2.0.4", 1},
      {"2.0.5-rc1", "2.0.5", 0},
      {"2.0.4-beta", "2.0.4", 0},
      {"2.0.4-hotfix", "2.0.4", 0},
      {"2.0.4+build.7", "2.0.4", 0},
      {"2.0.4", "2.0.4", 0},
      {"2.0.3", "2.0.4", -1},
      {" \t2.0.5\n", "2.0.4", 1},      // blanks at both ends are trimmed
      {"V2.0.5", "2.0.4", -1},        // an upper-case V is not dropped: "V2" reads as 0
      {"vv2.0.5", "0.0.5", 0},        // only one v is dropped: "v2" reads as 0
      {"", "0", 0},                   // empty reads as (0)
      {"", "0.0.1", -1},
      {"2. 1", "2.0", 0},             // inner blanks make the piece 0
      {"2.1 .0", "2.0.0", 0},
      {"2..1", "2.0.1", 0},           // an empty piece is 0
      {"2.a.1", "2.0.1", 0},          // letters are 0
      {"2.x1", "2.0", 0},
      {"9223372036854775807", "9223372036854775806", 1},
      {"1.9223372036854775808", "1.0", 0},  // beyond int64 is 0
      {"1.99999999999999999999", "1.1", -1},
      {"2.0.4.0.0", "2.0.4", 0},       // extra zero positions change nothing
      {"2.0.4.0.1", "2.0.4", 1},
      {"007.1", "7.1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(updater::compareVersions(c.a, c.b)), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(sign(updater::compareVersions(c.b, c.a)), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
  // The result is the difference at the first position that differs.
  EXPECT_EQ(updater::compareVersions("2.0.10", "2.0.7"), 3);
  EXPECT_EQ(updater::compareVersions("0", "9223372036854775807"), -9223372036854775807LL);
}

// A clock that only moves when the loop sleeps or a check takes time.
class FakeSleeper : public updater::Sleeper {
 public:
  std::chrono::seconds now{0};
  std::vector<std::chrono::seconds> sleeps;
  void Sleep(std::chrono::seconds d) override {
    sleeps.push_back(d);
    now += d;
  }
};

TEST(UpdaterSchedule, FirstAfter90SecondsThenSixHoursAfterEachCheckEnds) {
  FakeSleeper clock;
  const std::vector<std::chrono::seconds> durations = {2h, 5s, 45min};  // the first check is slow
  std::vector<std::chrono::seconds> starts, ends;
  int running = 0, overlaps = 0;
  updater::runSchedule(
      clock,
      [&] {
        if (running++) ++overlaps;
        starts.push_back(clock.now);
        clock.now += durations[starts.size() - 1];
        ends.push_back(clock.now);
        --running;
      },
      [&] { return starts.size() < durations.size(); });
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], 90s);
  EXPECT_EQ(starts[1], ends[0] + 6h);  // 90 s + 2 h + 6 h: the slow check pushes the next one back
  EXPECT_EQ(starts[1], 90s + 2h + 6h);
  EXPECT_EQ(starts[2], ends[1] + 6h);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::seconds>{90s, 6h, 6h}));
  EXPECT_EQ(overlaps, 0);
}

TEST(UpdaterManifest, Decoding) {
  const std::string sha(64, 'a');
  struct Case {
    std::string body;
    std::string error;  // "" when it decodes
    std::string version = "";
  } cases[] = {
      {R"({"version":"2.1.0","url":"https://x/s.exe","sha256":")" + sha + R"("})", "", "2.1.0"},
      // keys without regard to case; other keys ignored; notes optional
      {R"({"VERSION":"2.1","Url":"u","SHA256":")" + sha + R"(","extra":[1,{"a":null}],"Notes":"n"})", "", "2.1"},
      // only the first value counts: what follows it is ignored
      {R"({"version":"3","url":"u","sha256":"s"} {"version":"4"} garbage)", "", "3"},
      {R"({"version":"3","url":"u","sha256":"s"}
)" + std::string(2 << 20, 'x'),
       "", "3"},
      // a later duplicate wins, null leaves the earlier value
      {R"({"version":"1","url":"u","sha256":"s","Version":"2","version":null})", "", "2"},
      {R"({"url":"u","sha256":"s"})", "update manifest is missing version, url or sha256"},
      {R"({"version":"2","url":"u"})", "update manifest is missing version, url or sha256"},
      {R"({"version":"2","url":"","sha256":"s"})", "update manifest is missing version, url or sha256"},
      {R"({"version":"2","url":null,"sha256":"s"})", "update manifest is missing version, url or sha256"},
      {"null", "update manifest is missing version, url or sha256"},
      // what reaches a log line as it stands can't start another line
      {R"({"version":"2","url":"https://h/s.exe\n[2026-01-01 00:00:00] forged","sha256":"s"})",
       R"(update manifest: url "https://h/s.exe\n[2026-01-01 00:00:00] forged" holds a control character)"},
      {R"({"version":"2","url":"u","sha256":"ab\r\ncd"})", R"(update manifest: sha256 "ab\r\ncd" holds a control character)"},
      {"{}", "update manifest is missing version, url or sha256"},
      {R"({"version":2,"url":"u","sha256":"s"})",
       R"(cannot parse update manifest: json: field "version" must be a string, not number)"},
      {R"({"version":"2","url":"u","sha256":"s","notes":["a"]})",
       R"(cannot parse update manifest: json: field "notes" must be a string, not array)"},
      {"[]", "cannot parse update manifest: json: expected an object, not array"},
      {"\"2.1.0\"", "cannot parse update manifest: json: expected an object, not string"},
      {"", "cannot parse update manifest: EOF"},
      {"<html>", "cannot parse update manifest: invalid JSON at offset 0: Invalid value."},
      {R"({"version":"2","url":"u")", "cannot parse update manifest: unexpected EOF"},
      // an object that does not end within the first 1 MiB is cut there
      {R"({"version":"2","url":"u","sha256":"s","notes":")" + std::string(1 << 20, 'n') + "\"}",
       "cannot parse update manifest: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto m = updater::decodeManifest(c.body);
    std::string shown = c.body.substr(0, 80);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << shown << ": " << m.error().message();
      EXPECT_EQ(m->Version, c.version) << shown;
    } else {
      ASSERT_FALSE(m) << shown;
      EXPECT_EQ(m.error().message(), c.error) << shown;
    }
  }
  auto full = updater::decodeManifest(R"({"version":"2.1.0","url":"https://h/s.exe","sha256":"AB","notes":"hi"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->URL, "https://h/s.exe");
  EXPECT_EQ(full->SHA256, "AB");
  EXPECT_EQ(full->Notes, "hi");
}

TEST(UpdaterManifest, InstallerFileNameKeepsToTheUpdatesFolder) {
  EXPECT_EQ(updater::installerFileName("2.1.0").value(), "TovrinPrintAgentSetup-2.1.0.exe");
  EXPECT_EQ(updater::installerFileName("2.1.0-rc1 (test)").value(), "TovrinPrintAgentSetup-2.1.0-rc1 (test).exe");
  using namespace std::string_literals;
  for (const std::string& bad : {"2.1/../../x"s, "..\\..\\x"s, "C:x"s, "2.1:stream"s, "2.1\0.x"s, "2.1\n"s}) {
    auto name = updater::installerFileName(bad);
    ASSERT_FALSE(name) << bad;
    EXPECT_TRUE(name.error().message().starts_with("version \"")) << name.error().message();
  }
}

TEST(UpdaterRedirects, LocationsResolveAgainstTheAnsweringURL) {
  const char* base = "http://a:8080/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a:8080/b/c/g"},
      {"./g", "http://a:8080/b/c/g"},
      {"g/", "http://a:8080/b/c/g/"},
      {"/g", "http://a:8080/g"},
      {"//g/x", "http://g/x"},
      {"?y", "http://a:8080/b/c/d;p?y"},
      {"g?y#s", "http://a:8080/b/c/g?y"},
      {"#s", "http://a:8080/b/c/d;p?q"},
      {"..", "http://a:8080/b/"},
      {"../g", "http://a:8080/b/g"},
      {"../../../g", "http://a:8080/g"},
      {"/./g/../h", "http://a:8080/h"},
      {"https://other.example/latest.json", "https://other.example/latest.json"},
      {"HTTPS://other.example/x/../y", "HTTPS://other.example/y"},
      {" /spaced ", "http://a:8080/spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::resolveReference(base, c.ref), c.want) << c.ref;
  EXPECT_TRUE(updater::isRedirect(308));
  EXPECT_FALSE(updater::isRedirect(304));
}

TEST(UpdaterRedirects, WhatStartsOverHttpsStaysOnIt) {
  struct Case {
    const char* from;
    const char* to;
    bool leaves;
  } cases[] = {
      {"https://a/x", "http://a/x", true},
      {"HTTPS://a/x", "Http://a/x", true},
      {"https://a/x", "ftp://a/x", true},
      {"https://a/x", "//a/x", true},  // not resolved: no scheme is not https
      {"https://a/x", "https://b/y", false},
      {"https://a/x", "HTTPS://b/y", false},
      {"http://a/x", "http://b/y", false},
      {"http://a/x", "https://b/y", false},
      {" https://a/x", "http://a/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::leavesHttps(c.from, c.to), c.leaves) << c.from << " -> " << c.to;
  // Relative locations keep the scheme of the URL that answered.
  EXPECT_FALSE(updater::leavesHttps("https://a/x", updater::resolveReference("https://a/x", "//b/y")));
  EXPECT_TRUE(updater::leavesHttps("https://a/x", updater::resolveReference("https://a/x", "http://a/x")));
  EXPECT_EQ(updater::redirectRefusal("http://a/\nx"), R"(refused a redirect from https to "http://a/\nx")");
}

}  // namespace
