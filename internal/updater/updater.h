// The agent's self-update. While the agent runs as a service it asks the
// update manifest (settings: auto_update, update_url) 90 seconds after the
// start and then every 6 hours whether a newer version exists; on Windows it
// downloads the installer into the updates folder, checks its SHA-256 digest
// and its publisher's signature and starts it silently. On Linux the package
// manager installs updates: the check stops once it has logged that a newer
// version exists.
// Everything reports to the agent log only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{90};
inline constexpr std::chrono::hours kCheckInterval{6};  // from the end of one check to the start of the next
inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kManifestLimit = 1 << 20;            // bytes of the reply that are read
inline constexpr uint64_t kInstallerLimit = 100ull << 20;  // bytes of the installer that are read

// Whether a check goes on to download and start the installer. On Linux the
// package manager installs updates.
#ifdef _WIN32
inline constexpr bool kInstallsUpdates = true;
#else
inline constexpr bool kInstallsUpdates = false;
#endif

// Manifest is the update server's description of the newest version. A
// member that is missing, null or empty is empty here.
struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;  // 64 hexadecimal digits, either case
  std::string Notes;   // for people; not acted upon
};

// Run is the update loop: the first check 90 s after the call, then one
// check 6 hours after the end of the previous one. Never returns.
void Run(const std::string& runningVersion);

// CheckOnce runs one complete check (settings, manifest, comparison and, on
// Windows, download, verification and launch) and logs its outcome.
void CheckOnce(const std::string& runningVersion);

// fetchManifest gets and validates the manifest at url.
base::Result<Manifest> fetchManifest(const std::string& url);

// decodeManifest validates a manifest reply's body (at most its first
// kManifestLimit bytes are looked at).
base::Result<Manifest> decodeManifest(std::string_view body);

// compareVersions is negative when a is older than b, 0 when they are equal
// and positive when a is newer.
int64_t compareVersions(std::string_view a, std::string_view b);

class InstallerLock;

// Installer is a downloaded and verified installer. Until it is dropped, the
// file stays open so that nobody can change, rename or delete it: the file
// that was verified is the file that starts.
struct Installer {
  std::string Path;
  std::shared_ptr<InstallerLock> Lock;
};

// download fetches the manifest's installer into the updates folder and
// verifies its digest. CheckOnce then checks its publisher (checkPublisher)
// before it starts it.
base::Result<Installer> download(const Manifest& m);

// signerCertificate gives the certificate (DER) that signed the file at path,
// once the system has accepted the file's Authenticode signature; otherwise
// an error that says why it was refused. Windows only.
base::Result<std::string> signerCertificate(const std::string& path);

#ifdef _WIN32
// signatureRefusal says why WinVerifyTrust refused a signature, from its
// result code.
std::string signatureRefusal(long code);
#endif

// checkPublisher accepts the installer at path only when the system accepts
// its signature and the signer's certificate has the SHA-256 pinnedSha256
// (hexadecimal, either case; an empty pin accepts nobody).
base::Status checkPublisher(const std::string& path, std::string_view pinnedSha256);

// apply starts the installer with the single argument "/S" and does not wait
// for it. Linux leaves installing to the package manager and refuses.
base::Status apply(const Installer& installer);

// UpdatesFolder is "updates" in the data directory.
std::string UpdatesFolder();

// installerFileName is the installer's name for a version, or an error when
// the version cannot be part of a file name.
base::Result<std::string> installerFileName(std::string_view version);

// Sleeper waits; tests replace it to run the schedule without waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::seconds d) = 0;
};

// runSchedule is Run's loop with its waiting and its check handed in; it
// returns only when more() says so after a check (the product never does).
void runSchedule(Sleeper& sleeper, const std::function<void()>& check, const std::function<bool()>& more);

}  // namespace updater
