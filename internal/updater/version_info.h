// What a Windows program says it is: the strings and the fixed product
// version of its version resource, read from the file's bytes (portable, so
// that the reader is the same on every platform and can be fuzzed). The
// updater reads them from the verified installer through the handle that
// holds it, so the file that is judged is the file that starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater {

struct VersionInfo {
  std::string ProductName;
  std::string FileDescription;
  std::string ProductVersion;       // the text
  std::string FixedProductVersion;  // "a.b.c.d" from the fixed part; empty when it has none
};

// ReadAt gives up to n bytes from offset into buf; fewer only at the end of
// the file.
using ReadAt = std::function<base::Result<size_t>(uint64_t offset, char* buf, size_t n)>;

// readVersionInfo reads the version resource of a PE file (the first one,
// in its first language). An error when the file is no PE file, has no
// version resource or its string tables disagree.
base::Result<VersionInfo> readVersionInfo(const ReadAt& read);

// The setup program's identity: what its version resource must say.
inline constexpr std::string_view kSetupProductName = "Tovrin Print Agent";
inline constexpr std::string_view kSetupDescription = "Tovrin Print Agent Setup";

// checkSetupIdentity accepts the version resource of the installer file only
// when it names the setup program, with the manifest's version (in its text
// and in its fixed part) and newer than the running version.
base::Status checkSetupIdentity(const VersionInfo& info, std::string_view file, std::string_view manifestVersion,
                                std::string_view runningVersion);

}  // namespace updater
