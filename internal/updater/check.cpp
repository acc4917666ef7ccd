// One update check: settings, manifest, comparison, then (where the agent
// installs its own updates) download, verification and launch.
#include "internal/base/build_info.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/updater/updater.h"

namespace updater {

void CheckOnce(const std::string& runningVersion) {
  config::Config settings = config::Load();
  if (!settings.AutoUpdate || settings.UpdateURL.empty()) return;

  auto manifest = fetchManifest(settings.UpdateURL);
  if (!manifest) {
    logx::Logf("update: check skipped: {}", manifest.error());
    return;
  }
  if (compareVersions(manifest->Version, runningVersion) <= 0) {
    logx::Logf("update: already current (running {}, latest {})", runningVersion, manifest->Version);
    return;
  }
  logx::Logf("update: {} available (running {})", manifest->Version, runningVersion);
  if (!kInstallsUpdates) {
    logx::Log("update: installing it is left to the system's package manager; nothing downloaded");
    return;
  }

  auto installer = download(*manifest);
  if (!installer) {
    logx::Logf("update: download failed: {}", installer.error());
    return;
  }
  // Whoever controls the update server controls the manifest's digest too:
  // only the publisher's signature makes the installer worth starting. A
  // refused installer stays where it is, for whoever looks into it.
  if (auto trusted = checkPublisher(installer->Path, base::PublisherCertSha256()); !trusted) {
    logx::Logf("update: install failed: {}", trusted.error());
    return;
  }
  std::string file = installer->Path.substr(installer->Path.find_last_of("\\/") + 1);
  logx::Logf("update: {} is signed by the pinned publisher", file);
  if (auto started = apply(*installer); !started) logx::Logf("update: install failed: {}", started.error());
}

}  // namespace updater
