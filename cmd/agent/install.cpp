#include "cmd/agent/install.h"

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace agent {

namespace {
const std::vector<std::string> kTrayLogs = {"tray.log", "tray.log.old"};
}  // namespace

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
