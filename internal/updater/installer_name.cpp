// The installer's file name, made from the manifest's version.
#include "internal/base/text.h"
#include "internal/updater/updater.h"

namespace updater {

base::Result<std::string> installerFileName(std::string_view version) {
  // The installer must land directly in the updates folder: no folder
  // separators, no drive or stream colon, and no control characters (a NUL
  // would cut the name short when it reaches the system).
  for (unsigned char c : version) {
    if (c == '\\' || c == '/' || c == ':' || c < 0x20 || c == 0x7f)
      return base::Errorf("version {} cannot be part of the installer's file name", base::Quote(version));
  }
  return fmt::format("TovrinPrintAgentSetup-{}.exe", version);
}

}  // namespace updater
