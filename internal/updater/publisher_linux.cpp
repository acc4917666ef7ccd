// On Linux the package manager installs updates and checks their origin; the
// agent starts no installer and reads no Authenticode signature.
#include "internal/updater/updater.h"

namespace updater {

base::Result<std::string> signerCertificate(const std::string&) {
  return base::Fail("installers are not started on Linux");
}

}  // namespace updater
