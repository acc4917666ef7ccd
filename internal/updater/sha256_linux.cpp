// SHA-256 with OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "internal/updater/sha256.h"

namespace updater {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(const char* data, size_t n) {
  if (state_->ok && n > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, n) == 1;
}

base::Result<std::string> Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &len) != 1 || len != 32) {
    state_->ok = false;
    return base::Fail("cannot compute the SHA-256 digest");
  }
  state_->ok = false;  // finished
  return hexDigits(digest, len);
}

}  // namespace updater
