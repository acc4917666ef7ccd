// The installer's signer on Windows: WinVerifyTrust checks the Authenticode
// signature (digest, certificate chain), then the signer's certificate is
// read from the verification's state. No network: revocation lists are not
// fetched (the publisher pin limits the signer to one certificate anyway).
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

#include "internal/base/win32.h"
#include "internal/updater/updater.h"

namespace updater {

std::string signatureRefusal(long code) {
  auto hex = [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(code));
    return std::string(buf);
  };
  switch (static_cast<HRESULT>(code)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "the installer is not signed (" + hex() + ")";
    case TRUST_E_BAD_DIGEST:
      return "the installer's signature does not match its content (" + hex() + ")";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return "the installer's certificate does not chain to a trusted root (" + hex() + ")";
    case CERT_E_EXPIRED:
      // Without a time stamp a signature lives only as long as its
      // certificate: updates stop when it expires, and this says why.
      return "the installer's signature has expired (signed without a time stamp?) (" + hex() + ")";
    default: {
      std::string text = base::SystemMessage(static_cast<DWORD>(code));
      return "the installer's signature was refused: " + (text.empty() ? hex() : text + " (" + hex() + ")");
    }
  }
}

base::Result<std::string> signerCertificate(const std::string& path) {
  std::wstring wide = base::Widen(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  base::Result<std::string> out = base::Fail(signatureRefusal(verdict));
  if (verdict == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (cert && cert->pCert && cert->pCert->pbCertEncoded) {
      out = std::string(reinterpret_cast<const char*>(cert->pCert->pbCertEncoded), cert->pCert->cbCertEncoded);
    } else {
      out = base::Fail("the installer's signature names no signer certificate");
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

}  // namespace updater
