// Decoding the payloads of print requests: base64 image files (optionally
// as data URLs) and hexadecimal printer data. Error texts are the ones web
// pages already match on.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace server {

// decodeBase64 trims white space, drops a data URL's "data:...," prefix and
// decodes the standard alphabet, padded or else unpadded; CR and LF inside
// are skipped. Errors read "illegal base64 data at input byte %d".
base::Result<std::string> decodeBase64(std::string_view text);

// decodeHex decodes two hex digits (either case) per byte. Errors read
// "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
base::Result<std::string> decodeHex(std::string_view text);

}  // namespace server
