// libFuzzer target: the update manifest decoder, version comparison, the
// installer's file name and the installer's version resource. The whole
// input is a manifest reply and also an installer file; cut at NUL bytes it
// gives three version strings, whose comparison must be an order
// (reflexive, antisymmetric, transitive).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>

#include "internal/updater/updater.h"
#include "internal/updater/version_info.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "manifest_fuzz: %s\n", what.c_str());
  std::abort();
}

int sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The url and sha256 reach log lines as they stand.
  auto holdsControl = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  };
  if (auto m = updater::decodeManifest(text)) {
    if (m->Version.empty() || m->URL.empty() || m->SHA256.empty()) fail("decoded a manifest with an empty member");
    if (holdsControl(m->URL) || holdsControl(m->SHA256)) fail("decoded a url or sha256 with a control character");
    if (auto name = updater::installerFileName(m->Version)) {
      std::string_view stem = std::string_view(*name).substr(0, name->size() - 4);
      if (!name->starts_with("TovrinPrintAgentSetup-") || !name->ends_with(".exe") ||
          stem.find_first_of("\\/:") != std::string_view::npos)
        fail("unsafe installer name " + *name);
      for (unsigned char c : *name) {
        if (c < 0x20 || c == 0x7f) fail("control character in installer name");
      }
    }
  } else if (const std::string& e = m.error().message();
             !e.starts_with("cannot parse update manifest: ") &&
             e != "update manifest is missing version, url or sha256" &&
             !(e.starts_with("update manifest: ") && e.ends_with(" holds a control character"))) {
    fail("unexpected error text: " + e);
  }

  // The reader answers as a file does: nothing at or past the end, where a
  // header's offset may well point.
  auto info = updater::readVersionInfo([&](uint64_t offset, char* buf, size_t n) -> base::Result<size_t> {
    if (offset >= size) return size_t{0};
    size_t k = std::min<size_t>(n, size - offset);
    std::copy(data + offset, data + offset + k, buf);
    return k;
  });
  if (info && updater::checkSetupIdentity(*info, "setup.exe", info->ProductVersion, "0.0.1") &&
      (info->ProductName != updater::kSetupProductName || info->FileDescription != updater::kSetupDescription))
    fail("accepted another program's version resource");

  std::string_view v[3];
  std::string_view rest = text;
  for (auto& piece : v) {
    size_t nul = rest.find('\0');
    piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  for (const auto& a : v) {
    if (updater::compareVersions(a, a) != 0) fail("a version differs from itself");
    for (const auto& b : v) {
      if (sign(updater::compareVersions(a, b)) != -sign(updater::compareVersions(b, a))) fail("not antisymmetric");
      for (const auto& c : v) {
        if (updater::compareVersions(a, b) <= 0 && updater::compareVersions(b, c) <= 0 &&
            updater::compareVersions(a, c) > 0)
          fail("not transitive");
      }
    }
  }
  return 0;
}
