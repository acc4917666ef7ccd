// Following redirects by hand (the Windows client does; WinHTTP's own
// following misses 308 on some systems), and the rule for every hop: what
// was asked over https never continues without it, so that nobody on the
// way can answer in the server's place.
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

// leavesHttps tells whether going from one URL to the next gives up https.
bool leavesHttps(std::string_view from, std::string_view to);

// redirectRefusal is the cause given when a redirect would give up https.
std::string redirectRefusal(std::string_view to);

}  // namespace updater
