// SHA-256 over data given in pieces (BCrypt on Windows, OpenSSL's EVP on
// Linux).
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace updater {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const char* data, size_t n);
  // HexDigest finishes the digest: 64 lower-case hexadecimal digits.
  base::Result<std::string> HexDigest();

  struct State;  // the platform's

 private:
  std::unique_ptr<State> state_;
};

// hexDigits writes bytes as lower-case hexadecimal digits.
std::string hexDigits(const unsigned char* bytes, size_t n);

}  // namespace updater
