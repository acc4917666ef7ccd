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
// decodeBase64InPlace is decodeBase64 on size bytes at text that writes the
// decoded bytes over the text itself: the result views them. The bytes
// are changed also when decoding fails.
base::Result<std::string_view> decodeBase64InPlace(char* text, size_t size);

// decodeHex decodes two hex digits (either case) per byte. Errors read
// "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
base::Result<std::string> decodeHex(std::string_view text);

}  // namespace server
