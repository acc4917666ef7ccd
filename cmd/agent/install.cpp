#include "cmd/agent/install.h"

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace agent {

namespace {
const std::vector<std::string> kTrayLogs = {"tray.log", "tray.log.old"};

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Rights that change what the object holds or who may change it.
constexpr uint32_t kWriteData = 0x0002;      // FILE_WRITE_DATA, FILE_ADD_FILE in a folder
constexpr uint32_t kAppendData = 0x0004;     // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr uint32_t kDeleteChild = 0x0040;    // FILE_DELETE_CHILD
constexpr uint32_t kDelete = 0x00010000;     // DELETE
constexpr uint32_t kWriteDac = 0x00040000;   // WRITE_DAC
constexpr uint32_t kWriteOwner = 0x00080000; // WRITE_OWNER
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kChangingRights =
    kWriteData | kAppendData | kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;

bool trusted(std::string_view sid, std::string_view self) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller || (!self.empty() && sid == self);
}

// CREATOR OWNER and CREATOR GROUP grant nothing on the object that holds them.
bool placeholder(std::string_view sid) { return sid == "S-1-3-0" || sid == "S-1-3-1"; }
}  // namespace

bool ChangeableByOthers(const ObjectSecurity& security, std::string_view self) {
  if (!trusted(security.owner, self)) return true;
  if (!security.hasDacl) return true;
  for (const AccessEntry& e : security.dacl) {
    if (!e.allow || e.inheritOnly || placeholder(e.sid) || trusted(e.sid, self)) continue;
    if (e.mask & kChangingRights) return true;
  }
  return false;
}

base::Error ChangeableProgramError(std::string_view shownPath) {
  return base::Error(fmt::format(
      "cannot register the service: {} can be changed by users who are not administrators; install the program "
      "in a folder that only administrators can write",
      shownPath));
}

uint32_t RetryWhileLocked(const std::function<uint32_t()>& attempt, const std::function<void()>& pause) {
  uint32_t code = attempt();
  for (int waited = 0; code == kErrorServiceDatabaseLocked && waited < kLockedWaitMs; waited += kLockedRetryMs) {
    pause();
    code = attempt();
  }
  return code;
}

base::Result<std::optional<std::string>> AdoptDataDir() {
  const std::string dir = config::DataDir();
  const bool mayProtect = base::MayProtect();
  // The folder above first: whoever may change it could swap the data
  // directory while it is being checked. A failure shows up again in
  // PrepareDataDir, where protecting it is reported.
  if (mayProtect) (void)base::ProtectFolder(base::DirName(dir));
  return base::SetAsideUntrusted(base::LocalTree(), dir, mayProtect, kTrayLogs);
}

base::Status PrepareDataDir() {
  if (!base::MayProtect()) return {};
  const std::string dir = config::DataDir();
  // The folder above is protected too: whoever may change it may swap the
  // data directory for a folder of their own.
  if (auto s = base::ProtectFolder(base::DirName(dir)); !s) return s;
  return base::ProtectTree(dir, kTrayLogs);
}

#ifdef _WIN32
base::Status PrepareTrayLogs() {
  if (!base::MayProtect()) return {};
  const std::string trayLog = base::JoinPath(config::DataDir(), kTrayLogs[0]);
  if (auto size = base::FileSize(trayLog); size && *size > logx::kRotateAbove) {
    (void)base::RenameFile(trayLog, trayLog + ".old");  // fails while the tray has it open
  }
  base::Status first;
  for (const auto& name : kTrayLogs) {
    if (auto s = base::MakeSharedFile(base::JoinPath(config::DataDir(), name)); !s && first) first = s;
  }
  return first;
}
#endif

}  // namespace agent
