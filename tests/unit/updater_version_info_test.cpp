// The installer's version resource, read from the file's bytes: small PE
// files made here with one resource section, the way resource compilers and
// the setup builder lay them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal/updater/version_info.h"

namespace {

void put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void pad4(std::string& b) { b.resize((b.size() + 3) & ~size_t{3}, '\0'); }

// utf16 gives ASCII text as UTF-16LE with its terminating NUL.
std::string utf16(std::string_view text) {
  std::string out;
  for (char c : text) out += {c, '\0'};
  return out + std::string(2, '\0');
}

std::string vsNode(std::string_view key, const std::string& value, uint16_t type, uint16_t valueLength,
                   const std::vector<std::string>& children = {}) {
  std::string n(6, '\0');
  n += utf16(key);
  pad4(n);
  n += value;
  for (const auto& child : children) {
    pad4(n);
    n += child;
  }
  put16(n, 0, static_cast<uint32_t>(n.size()));
  put16(n, 2, valueLength);
  put16(n, 4, type);
  return n;
}

struct Resource {
  std::vector<std::pair<std::string, std::string>> strings = {{"ProductName", "Tovrin Print Agent"},
                                                              {"FileDescription", "Tovrin Print Agent Setup"},
                                                              {"ProductVersion", "2.1.0"}};
  std::optional<std::array<uint16_t, 4>> fixed = std::array<uint16_t, 4>{2, 1, 0, 0};
  std::vector<std::pair<std::string, std::string>> secondTable;  // another language, when not empty
  bool lengthInBytes = false;  // text value lengths counted in bytes, as some tools write them
};

std::string table(std::string_view language, const std::vector<std::pair<std::string, std::string>>& strings,
                  bool lengthInBytes) {
  std::vector<std::string> nodes;
  for (const auto& [key, text] : strings) {
    std::string value = utf16(text);
    nodes.push_back(vsNode(key, value, 1, static_cast<uint16_t>(lengthInBytes ? value.size() : value.size() / 2)));
  }
  return vsNode(language, "", 1, 0, nodes);
}

std::string versionBlob(const Resource& r) {
  std::string fixed;
  if (r.fixed) {
    fixed.assign(52, '\0');
    put32(fixed, 0, 0xFEEF04BD);
    put32(fixed, 4, 0x10000);
    const auto& v = *r.fixed;
    put32(fixed, 16, uint32_t{v[0]} << 16 | v[1]);
    put32(fixed, 20, uint32_t{v[2]} << 16 | v[3]);
  }
  std::vector<std::string> tables = {table("040904b0", r.strings, r.lengthInBytes)};
  if (!r.secondTable.empty()) tables.push_back(table("040704b0", r.secondTable, r.lengthInBytes));
  std::string translation(4, '\0');
  put32(translation, 0, 0x04b00409);
  return vsNode("VS_VERSION_INFO", fixed, 0, static_cast<uint16_t>(fixed.size()),
                {vsNode("StringFileInfo", "", 1, 0, tables),
                 vsNode("VarFileInfo", "", 1, 0, {vsNode("Translation", translation, 0, 4)})});
}

constexpr uint32_t kSectionRva = 0x1000, kSectionAt = 0x200;

// pe makes a PE32+ file whose one section holds the resources: type 16
// (or another), name 1, language 0x409, then the data.
std::string pe(const std::string& blob, uint32_t type = 16) {
  std::string rsrc(88, '\0');
  auto dir = [&](size_t at, uint32_t id, uint32_t target) {
    put16(rsrc, at + 14, 1);  // one entry, by number
    put32(rsrc, at + 16, id);
    put32(rsrc, at + 20, target);
  };
  dir(0, type, 0x80000000u | 24);
  dir(24, 1, 0x80000000u | 48);
  dir(48, 0x409, 72);
  put32(rsrc, 72, kSectionRva + 88);
  put32(rsrc, 76, static_cast<uint32_t>(blob.size()));
  rsrc += blob;
  pad4(rsrc);

  std::string f(kSectionAt, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3C, 0x40);
  std::memcpy(&f[0x40], "PE\0\0", 4);
  put16(f, 0x44, 0x8664);
  put16(f, 0x46, 1);    // sections
  put16(f, 0x54, 240);  // optional header size
  size_t opt = 0x58;
  put16(f, opt, 0x20b);
  put32(f, opt + 108, 16);  // data directories
  put32(f, opt + 112 + 16, kSectionRva);
  put32(f, opt + 112 + 20, static_cast<uint32_t>(rsrc.size()));
  size_t sec = opt + 240;
  std::memcpy(&f[sec], ".rsrc", 5);
  put32(f, sec + 8, static_cast<uint32_t>(rsrc.size()));
  put32(f, sec + 12, kSectionRva);
  put32(f, sec + 16, static_cast<uint32_t>(rsrc.size()));
  put32(f, sec + 20, kSectionAt);
  return f + rsrc;
}

base::Result<updater::VersionInfo> read(const std::string& file) {
  // Handed out in small pieces, as a file may be.
  return updater::readVersionInfo([&](uint64_t offset, char* buf, size_t n) -> base::Result<size_t> {
    if (offset >= file.size()) return size_t{0};
    size_t k = std::min<size_t>({n, file.size() - offset, 7});
    std::memcpy(buf, file.data() + offset, k);
    return k;
  });
}

TEST(UpdaterVersionInfo, ReadsTheStringsAndTheFixedVersion) {
  Resource stamped;  // a value written over a longer one: cut at the NUL
  stamped.strings[2].second = std::string("99.0.0") + std::string(12, '\0') + "tail";
  stamped.fixed = std::array<uint16_t, 4>{99, 0, 0, 0};
  Resource bytes;
  bytes.lengthInBytes = true;
  Resource twoLanguages;
  twoLanguages.secondTable = twoLanguages.strings;
  for (const auto& [r, version, fixed] : {std::tuple{Resource{}, "2.1.0", "2.1.0.0"}, {stamped, "99.0.0", "99.0.0.0"},
                                          {bytes, "2.1.0", "2.1.0.0"}, {twoLanguages, "2.1.0", "2.1.0.0"}}) {
    auto info = read(pe(versionBlob(r)));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->ProductName, "Tovrin Print Agent");
    EXPECT_EQ(info->FileDescription, "Tovrin Print Agent Setup");
    EXPECT_EQ(info->ProductVersion, version);
    EXPECT_EQ(info->FixedProductVersion, fixed);
  }
  Resource noFixed;
  noFixed.fixed.reset();
  auto info = read(pe(versionBlob(noFixed)));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->FixedProductVersion, "");
  EXPECT_EQ(info->ProductVersion, "2.1.0");
}

TEST(UpdaterVersionInfo, FilesWithoutAUsableResourceAreRefused) {
  std::string good = pe(versionBlob(Resource{}));
  Resource disagreeing;
  disagreeing.secondTable = {{"FileDescription", "Tovrin Print Agent Setup"}, {"ProductVersion", "2.0.3"}};
  std::string lying = good;
  put16(lying, kSectionAt + 88, 0xFFF0);  // the root claims more than the resource holds
  std::string outside = good;
  put32(outside, kSectionAt + 72, kSectionRva + 0x10000);  // the data lies beyond the section
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"empty", "", "it is not a Windows program"},
      {"text", "#!/bin/sh\n" + std::string(100, 'x'), "it is not a Windows program"},
      {"cut after the DOS header", good.substr(0, 0x50), "it is not a Windows program"},
      {"no version type", pe(versionBlob(Resource{}), 3), "it has no version resource"},
      {"languages disagree", pe(versionBlob(disagreeing)), "its string tables disagree about \"ProductVersion\""},
      {"lengths that lie", lying, "its version resource is damaged (a node longer than its parent)"},
      {"data outside", outside, "its version resource is damaged (an address outside the file)"},
      {"cut in the resource", good.substr(0, good.size() - 40),
       "its version resource is damaged (the file ends early)"},
  };
  for (const auto& c : cases) {
    auto info = read(c.file);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().message(), c.error) << c.name;
  }
  // Cut anywhere, a file gives an answer and reads nothing outside itself
  // (the sanitizers watch).
  for (size_t n = 0; n < good.size(); ++n) (void)read(good.substr(0, n));
}

TEST(UpdaterVersionInfo, OnlyTheSetupOfTheManifestsVersionNewerThanTheRunningOne) {
  const char* file = "TovrinPrintAgentSetup-99.0.0.exe";
  auto info = [](const char* product, const char* description, const char* version, const char* fixed) {
    return updater::VersionInfo{product, description, version, fixed};
  };
  struct Case {
    updater::VersionInfo info;
    const char* manifest;
    const char* error;  // "" when accepted
  } cases[] = {
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "99.0.0", "99.0.0.0"), "99.0.0", ""},
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "99.0.0", "99.0.0.0"), "v99.0", ""},
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "2.0.3", "2.0.3.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is version "2.0.3", not the manifest's "99.0.0")"},
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "99.0.0", "2.0.3.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is version "2.0.3.0", not the manifest's "99.0.0")"},
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "99.0.0", ""), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is version "", not the manifest's "99.0.0")"},
      {info("Tovrin Print Agent", "Tovrin Print Agent Uninstall", "99.0.0", "99.0.0.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is not the setup program (product "Tovrin Print Agent", )"
       R"(description "Tovrin Print Agent Uninstall"))"},
      {info("Tovrin Print Agent", "Tovrin Print Agent Service", "99.0.0", "99.0.0.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is not the setup program (product "Tovrin Print Agent", )"
       R"(description "Tovrin Print Agent Service"))"},
      {info("", "", "99.0.0", "99.0.0.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is not the setup program (product "", description ""))"},
      {info("Tovrin Print Agent ", "Tovrin Print Agent Setup", "99.0.0", "99.0.0.0"), "99.0.0",
       R"(TovrinPrintAgentSetup-99.0.0.exe is not the setup program (product "Tovrin Print Agent ", )"
       R"(description "Tovrin Print Agent Setup"))"},
      {info("Tovrin Print Agent", "Tovrin Print Agent Setup", "2.0.4", "2.0.4.0"), "2.0.4",
       R"(TovrinPrintAgentSetup-99.0.0.exe is version "2.0.4", not newer than the running 2.0.4)"},
  };
  for (const auto& c : cases) {
    auto ok = updater::checkSetupIdentity(c.info, file, c.manifest, "2.0.4");
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.error;
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
}

}  // namespace
