// Decoding the update manifest: one JSON object of strings, keys matched
// without regard to case, only the first JSON value of the reply read.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

// The url and sha256 reach log lines as they stand ("GET <url>: …",
// "checksum mismatch — expected <sha256>…"); a control character in them
// could start a forged line in the log that /log serves. Neither can hold
// one legitimately.
bool holdsControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view body) {
  auto doc = jsonx::Parse(body.substr(0, kManifestLimit), jsonx::Trailing::Ignore);
  if (!doc) return base::Errorf("cannot parse update manifest: {}", doc.error());
  Manifest m;
  auto s = jsonx::DecodeObject(*doc, {jsonx::StringField("version", &m.Version), jsonx::StringField("url", &m.URL),
                                      jsonx::StringField("sha256", &m.SHA256), jsonx::StringField("notes", &m.Notes)});
  if (!s) return base::Errorf("cannot parse update manifest: {}", s.error());
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty())
    return base::Fail("update manifest is missing version, url or sha256");
  if (holdsControl(m.URL)) return base::Errorf("update manifest: url {} holds a control character", base::Quote(m.URL));
  if (holdsControl(m.SHA256))
    return base::Errorf("update manifest: sha256 {} holds a control character", base::Quote(m.SHA256));
  return m;
}

}  // namespace updater
