// One update check: settings, manifest, comparison, then (where the agent
// installs its own updates) download, verification and launch.
#include "internal/base/build_info.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/updater/installer_file.h"
#include "internal/updater/redirect.h"
#include "internal/updater/updater.h"
#include "internal/updater/version_info.h"

namespace updater {

namespace {

// refuse logs why the downloaded installer is not started and deletes it:
// nothing a manifest sends stays on disk unless it is about to run.
void refuse(Installer& installer, const base::Error& why) {
  logx::Logf("update: install failed: {}", why);
  installer.Lock.reset();
  if (auto removed = base::RemoveFile(installer.Path); !removed)
    logx::Logf("update: cannot remove the refused installer: {}", removed.error());
}

// identity reads the installer's version resource through the handle that
// holds it and checks that it is the setup program of the manifest's version.
base::Status identity(const Installer& installer, const std::string& file, const Manifest& m,
                      const std::string& runningVersion) {
  InstallerLock& lock = *installer.Lock;
  auto info = readVersionInfo(
      [&](uint64_t offset, char* buf, size_t n) { return lock.ReadAt(offset, buf, n); });
  if (!info) return base::Errorf("{} is not the setup program: {}", file, info.error());
  return checkSetupIdentity(*info, file, m.Version, runningVersion);
}

}  // namespace

void CheckOnce(const std::string& runningVersion) {
  config::Config settings = config::Load();
  if (!settings.AutoUpdate || settings.UpdateURL.empty()) return;

  auto manifest = fetchManifest(settings.UpdateURL);
  if (!manifest) {
    logx::Logf("update: check skipped: {}", manifest.error());
    return;
  }
  // The manifest's texts are the server's: quoted, a line feed in them
  // cannot make a log line of its own.
  std::string latest = base::Quote(manifest->Version);
  if (compareVersions(manifest->Version, runningVersion) <= 0) {
    logx::Logf("update: already current (running {}, latest {})", runningVersion, latest);
    return;
  }
  logx::Logf("update: {} available (running {})", latest, runningVersion);
  if (!kInstallsUpdates) {
    logx::Log("update: installing it is left to the system's package manager; nothing downloaded");
    return;
  }
  // A manifest that came over https names an installer over https: the
  // digest it vouches for is only as good as the way it came.
  if (leavesHttps(settings.UpdateURL, manifest->URL)) {
    logx::Logf("update: download failed: the manifest came over https but names an installer at {}",
               base::Quote(manifest->URL));
    return;
  }

  auto installer = download(*manifest);
  if (!installer) {
    logx::Logf("update: download failed: {}", installer.error());
    return;
  }
  // Whoever controls the update server controls the manifest's digest too:
  // only the publisher's signature makes the installer worth starting, and
  // only the setup program's own identity at the manifest's version makes it
  // the right one of the publisher's signed files (not an older setup, not
  // the uninstaller).
  if (auto trusted = checkPublisher(installer->Path, base::PublisherCertSha256()); !trusted) {
    refuse(*installer, trusted.error());
    return;
  }
  std::string file = installer->Path.substr(installer->Path.find_last_of("\\/") + 1);
  logx::Logf("update: {} is signed by the pinned publisher", file);
  if (auto setup = identity(*installer, file, *manifest, runningVersion); !setup) {
    refuse(*installer, setup.error());
    return;
  }
  if (auto started = apply(*installer); !started) logx::Logf("update: install failed: {}", started.error());
}

}  // namespace updater
