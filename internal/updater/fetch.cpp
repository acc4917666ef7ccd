// Fetching the manifest: one GET bounded by 30 seconds, at most 1 MiB of the
// reply read, and no more of it than the first JSON value needs.
#include <algorithm>
#include <optional>

#include "internal/base/text.h"
#include "internal/jsonx/value.h"
#include "internal/updater/http.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

// cutShort tells whether a parse failed only because the text ended early.
bool cutShort(const base::Result<jsonx::Value>& v) {
  return !v && (v.error().message() == "EOF" || v.error().message() == "unexpected EOF");
}

// mayBeWhole tells whether the text may hold a whole object: an object can
// only end with a closing brace.
bool mayBeWhole(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return !t.empty() && t.back() == '}';
}

}  // namespace

base::Result<Manifest> fetchManifest(const std::string& url) {
  std::string body;
  std::optional<base::Error> readError;
  {
    auto reply = httpGet(url, kManifestTimeout);
    if (!reply) return base::Fail(reply.error());
    if (int status = (*reply)->Status(); status != 200) return base::Errorf("update manifest returned HTTP {}", status);
    char buf[16384];
    while (body.size() < kManifestLimit) {
      auto n = (*reply)->Read(buf, std::min(sizeof buf, kManifestLimit - body.size()));
      if (!n) {
        readError = n.error();
        break;
      }
      if (*n == 0) break;
      body.append(buf, *n);
      // Stop once the first value is complete: a server may keep the
      // connection open after it.
      if (mayBeWhole(body) && !cutShort(jsonx::Parse(body))) break;
    }
  }  // the reply is closed here, on every path
  // A transfer that broke off is an error only when the value was not whole.
  if (readError && cutShort(jsonx::Parse(body))) return base::Errorf("cannot parse update manifest: {}", *readError);
  return decodeManifest(body);
}

}  // namespace updater
