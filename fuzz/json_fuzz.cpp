// libFuzzer target: JSON parsing and the settings decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/config/config.h"
#include "internal/jsonx/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)jsonx::Parse(text, jsonx::Trailing::Refuse);
  // Encode runs only on what Decode accepted, so the encoder is driven by whatever settings the
  // decoder lets through from arbitrary bytes.
  if (auto c = config::Decode(text)) (void)config::Encode(*c);
  return 0;
}
