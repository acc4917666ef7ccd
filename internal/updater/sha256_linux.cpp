// SHA-256 with OpenSSL's EVP interface, from libcrypto opened at the first
// digest (only the updater needs one).
#include <openssl/evp.h>

#include "internal/base/lazy_library.h"
#include "internal/updater/sha256.h"

namespace updater {

namespace {

#define TOVRIN_CRYPTO_FUNCTIONS(X) \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)

struct CryptoApi {
#define TOVRIN_CRYPTO_MEMBER(f) decltype(&::f) f = nullptr;
  TOVRIN_CRYPTO_FUNCTIONS(TOVRIN_CRYPTO_MEMBER)
#undef TOVRIN_CRYPTO_MEMBER
};

// loadCrypto opens libcrypto and binds the table the first time it is
// called, from whichever thread; every later call returns the same outcome.
const base::Result<CryptoApi>& loadCrypto() {
  static const base::Result<CryptoApi> api = []() -> base::Result<CryptoApi> {
    base::LazyLibrary lib("libcrypto.so.3");
    CryptoApi table;
    base::Status bound;
#define TOVRIN_CRYPTO_BIND(f) \
  if (bound) bound = lib.Bind(#f, table.f);
    TOVRIN_CRYPTO_FUNCTIONS(TOVRIN_CRYPTO_BIND)
#undef TOVRIN_CRYPTO_BIND
    if (!bound) return base::Fail(bound.error());
    return table;
  }();
  return api;
}

}  // namespace

struct Sha256::State {
  const CryptoApi* api = nullptr;  // null when libcrypto could not be loaded
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const auto& api = loadCrypto();
  if (!api) return;
  state_->api = &*api;
  state_->ctx = api->EVP_MD_CTX_new();
  state_->ok = state_->ctx && api->EVP_DigestInit_ex(state_->ctx, api->EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  if (state_->ctx) state_->api->EVP_MD_CTX_free(state_->ctx);
}

void Sha256::Update(const char* data, size_t n) {
  if (state_->ok && n > 0) state_->ok = state_->api->EVP_DigestUpdate(state_->ctx, data, n) == 1;
}

base::Result<std::string> Sha256::HexDigest() {
  if (!state_->api) return base::Errorf("cannot compute the SHA-256 digest: {}", loadCrypto().error());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!state_->ok || state_->api->EVP_DigestFinal_ex(state_->ctx, digest, &len) != 1 || len != 32) {
    state_->ok = false;
    return base::Fail("cannot compute the SHA-256 digest");
  }
  state_->ok = false;  // finished
  return hexDigits(digest, len);
}

}  // namespace updater
