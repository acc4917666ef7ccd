// Downloading the installer: streamed from the network into the file and
// through the digest in one pass, never held in memory, at most 100 MiB.
#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/updater/http.h"
#include "internal/updater/installer_file.h"
#include "internal/updater/sha256.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

constexpr size_t kChunk = 64 * 1024;

// digestOf hashes the locked file from its start to its end.
base::Result<std::string> digestOf(InstallerLock& file) {
  Sha256 hash;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = file.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    hash.Update(buf.data(), *n);
  }
  return hash.HexDigest();
}

base::Error mismatch(const Manifest& m, const std::string& got) {
  return base::Error(fmt::format("checksum mismatch \u2014 expected {}, got {} (download rejected)", m.SHA256, got));
}

}  // namespace

std::string UpdatesFolder() { return base::JoinPath(config::DataDir(), "updates"); }

base::Result<Installer> download(const Manifest& m) {
  auto reply = httpGet(m.URL, kDownloadTimeout);
  if (!reply) return base::Fail(reply.error());
  if (int status = (*reply)->Status(); status != 200) return base::Errorf("installer download returned HTTP {}", status);
  // The name is checked before anything is created, so that an unusable
  // version writes nothing at all.
  auto name = installerFileName(m.Version);
  if (!name) return base::Fail(name.error());
  std::string folder = UpdatesFolder();
  if (auto made = base::MakeDirs(folder); !made) return base::Fail(made.error());
  std::string path = base::JoinPath(folder, *name);
  auto file = createFile(path);
  if (!file) return base::Fail(file.error());

  Sha256 hash;
  uint64_t written = 0;
  std::optional<base::Error> copyError;
  std::vector<char> buf(kChunk);
  while (written < kInstallerLimit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kInstallerLimit - written));
    auto n = (*reply)->Read(buf.data(), want);
    if (!n) {
      copyError = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = (*file)->Write(buf.data(), *n); !w) {
      copyError = w.error();
      break;
    }
    hash.Update(buf.data(), *n);
    written += *n;
  }
  reply->reset();  // a longer body is cut here: the connection closes
  if (auto closed = (*file)->Close(); !closed && !copyError) copyError = closed.error();
  file->reset();
  if (copyError) {
    (void)base::RemoveFile(path);
    return base::Errorf("download failed after {} bytes: {}", written, *copyError);
  }

  auto got = hash.HexDigest();
  if (!got) {
    (void)base::RemoveFile(path);
    return base::Fail(got.error());
  }
  if (*got != base::ToLowerASCII(m.SHA256)) {
    (void)base::RemoveFile(path);
    return base::Fail(mismatch(m, *got));
  }
  // The file was closed for writing between the copy and now. Hold it open
  // against writers and deleters and hash it once more through that handle:
  // the bytes verified are then the bytes that start.
  auto lock = lockInstaller(path);
  if (!lock) {
    (void)base::RemoveFile(path);
    return base::Fail(lock.error());
  }
  auto onDisk = digestOf(**lock);
  if (!onDisk || *onDisk != *got) {
    lock->reset();
    (void)base::RemoveFile(path);
    if (!onDisk) return base::Fail(onDisk.error());
    return base::Fail(mismatch(m, *onDisk));
  }
  logx::Logf("update: downloaded {} ({} bytes, sha256 verified)", *name, written);
  return Installer{path, std::move(*lock)};
}

}  // namespace updater
