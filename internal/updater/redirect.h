// Following redirects by hand (the Windows client does; WinHTTP's own
// following misses 308 on some systems).
#pragma once

#include <string>
#include <string_view>

namespace updater {

// isRedirect tells whether a status sends the client to its Location.
inline bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// resolveReference resolves a Location (absolute, or relative to the URL that
// answered with it) to an absolute URL without a fragment, with "." and ".."
// segments removed from its path.
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace updater
