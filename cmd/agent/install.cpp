#include "cmd/agent/install.h"

#include "internal/base/acl.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"

namespace agent {

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are doubled, and the quote escaped.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');  // so that the closing quote stays a quote
  out += '"';
  return out;
}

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
