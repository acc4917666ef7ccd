// Facts fixed when the program is built. They live in one generated source
// file (cmake/build_info.cpp.in), so that a build with another version or
// publisher recompiles that file alone and relinks.
#pragma once

namespace base {

// ProgramVersion is the program's version, "major.minor.patch".
const char* ProgramVersion();

// PublisherCertSha256 is the SHA-256 of the certificate (DER) that signs the
// programs and their installer, as 64 lower-case hexadecimal digits: the only
// signer whose installer the updater starts.
const char* PublisherCertSha256();

}  // namespace base
