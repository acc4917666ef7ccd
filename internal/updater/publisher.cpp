// The publisher check before an installer starts: the system must accept the
// installer's Authenticode signature, and the certificate that signed it must
// be the pinned publisher's (base::PublisherCertSha256, a build setting).
// A valid signature alone proves little: any certificate a trusted authority
// ever issued, to anybody, makes one.
#include "internal/base/text.h"
#include "internal/updater/sha256.h"
#include "internal/updater/updater.h"

namespace updater {

base::Status checkPublisher(const std::string& path, std::string_view pinnedSha256) {
  auto signer = signerCertificate(path);
  if (!signer) return base::Fail(signer.error());
  auto digest = [&]() -> base::Result<std::string> {
    Sha256 hash;
    hash.Update(signer->data(), signer->size());
    return hash.HexDigest();
  }();
  if (!digest) return base::Fail(digest.error());
  if (pinnedSha256.empty() || *digest != base::ToLowerASCII(pinnedSha256)) {
    return base::Errorf("the installer is signed by another publisher (certificate sha256 {}, expected {})",
                        *digest, pinnedSha256);
  }
  return {};
}

}  // namespace updater
