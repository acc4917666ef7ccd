// SHA-256 with the Windows CNG (BCrypt) hash provider.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "internal/updater/sha256.h"

namespace updater {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

namespace {
bool succeeded(NTSTATUS s) { return s >= 0; }
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = succeeded(BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
               succeeded(BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  if (state_->alg) BCryptCloseAlgorithmProvider(state_->alg, 0);
}

void Sha256::Update(const char* data, size_t n) {
  // BCryptHashData takes at most 4 GiB at a time.
  while (state_->ok && n > 0) {
    ULONG piece = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    state_->ok = succeeded(BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), piece, 0));
    data += piece;
    n -= piece;
  }
}

base::Result<std::string> Sha256::HexDigest() {
  unsigned char digest[32];
  if (!state_->ok || !succeeded(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) {
    state_->ok = false;
    return base::Fail("cannot compute the SHA-256 digest");
  }
  state_->ok = false;  // finished
  return hexDigits(digest, sizeof digest);
}

}  // namespace updater
