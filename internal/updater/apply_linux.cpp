// On Linux the package manager installs updates; the agent starts nothing.
#include "internal/updater/updater.h"

namespace updater {

base::Status apply(const Installer&) {
  return base::Fail("cannot launch installer: updates on Linux are installed by the package manager");
}

}  // namespace updater
