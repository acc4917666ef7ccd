// Decoding the update manifest: one JSON object of strings, keys matched
// without regard to case, only the first JSON value of the reply read.
#include "internal/jsonx/decode.h"
#include "internal/updater/updater.h"

namespace updater {

base::Result<Manifest> decodeManifest(std::string_view body) {
  auto doc = jsonx::Parse(body.substr(0, kManifestLimit), jsonx::Trailing::Ignore);
  if (!doc) return base::Errorf("cannot parse update manifest: {}", doc.error());
  Manifest m;
  auto s = jsonx::DecodeObject(*doc, {jsonx::StringField("version", &m.Version), jsonx::StringField("url", &m.URL),
                                      jsonx::StringField("sha256", &m.SHA256), jsonx::StringField("notes", &m.Notes)});
  if (!s) return base::Errorf("cannot parse update manifest: {}", s.error());
  if (m.Version.empty() || m.URL.empty() || m.SHA256.empty())
    return base::Fail("update manifest is missing version, url or sha256");
  return m;
}

}  // namespace updater
