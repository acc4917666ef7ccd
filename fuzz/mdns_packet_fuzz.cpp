// libFuzzer target: the mDNS packet reader and the browse state it feeds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/mdns/browser.h"
#include "internal/mdns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = mdns::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m) {
    mdns::BrowseState state(mdns::NameFromText("_ipp._tcp.local."));
    state.Ingest(*m);
    (void)state.Questions();
  }
  return 0;
}
