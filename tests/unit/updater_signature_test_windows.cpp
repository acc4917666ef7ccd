// Why a signature was refused, from WinVerifyTrust's result. Wine accepts a
// signature whose certificate has expired, so the expiry's text is proven
// from its code here.
#include <windows.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include "internal/updater/updater.h"

namespace {

TEST(UpdaterSignature, RefusalsSayWhy) {
  struct Case {
    HRESULT code;
    const char* text;
  } cases[] = {
      {CERT_E_EXPIRED, "the installer's signature has expired (signed without a time stamp?) (0x800B0101)"},
      {TRUST_E_NOSIGNATURE, "the installer is not signed (0x800B0100)"},
      {TRUST_E_BAD_DIGEST, "the installer's signature does not match its content (0x80096010)"},
      {CERT_E_UNTRUSTEDROOT, "the installer's certificate does not chain to a trusted root (0x800B0109)"},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::signatureRefusal(c.code), c.text);
}

}  // namespace
