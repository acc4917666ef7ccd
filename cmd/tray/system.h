// What the tray asks of the operating system besides the icon, injected so
// that the tray's logic runs the same against fakes in tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/policy.h"

namespace tray {

enum class BoxIcon { kError, kInformation };

// The outcome of a command that ran to its end.
struct CommandResult {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};

struct System {
  // messageBox shows a box with one OK button and no owner window. It may
  // return while the box is still open: the caller waits for nothing.
  std::function<void(const std::string& caption, const std::string& text, BoxIcon icon)> messageBox;
  // openPath hands a file or folder to the desktop shell, without waiting.
  std::function<void(const std::string& path)> openPath;
  // runHidden runs a program with its window hidden and waits for it to
  // end; an error when it cannot be started.
  std::function<base::Result<CommandResult>(const std::string& program, const std::vector<std::string>& args)> runHidden;
  // systemFolder holds the system's own programs (C:\Windows\System32):
  // the tray starts them from there by full path, never through a search
  // that a folder of the user's could answer first. Empty: unknown.
  std::string systemFolder;
  // Policy reads the administrator's policy (config::ReadPolicy); the tray
  // shows the settings it manages as such. Unset: none.
  std::function<config::Policy()> policy;
};

}  // namespace tray
