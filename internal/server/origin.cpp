// Who may call the API: pages of the trusted domains over HTTPS (unless the
// administrator's policy lets only its own origins call), the origins
// listed in the settings, and callers on this PC that name the loopback
// interface as the host.
#include <array>
#include <optional>

#include "internal/base/host_port.h"
#include "internal/base/ip.h"
#include "internal/base/text.h"
#include "internal/server/server.h"

namespace server {

namespace {

constexpr std::array<std::string_view, 2> kTrustedDomains = {TOVRIN_TRUSTED_DOMAIN_1, TOVRIN_TRUSTED_DOMAIN_2};

struct OriginParts {
  std::string scheme;  // lower case
  std::string host;    // without port and IPv6 brackets
};

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// validURLText tells whether text holds only the characters a URL allows
// there as they are (see URLCharAllowed) and well-formed percent-escapes.
bool validURLText(std::string_view text, std::string_view extra) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (ValidEscapeAt(text, i))
      i += 2;
    else if (!URLCharAllowed(text[i], extra))
      return false;
  }
  return true;
}

// parseOrigin reads an origin as a URL is read; nullopt when it is not a
// valid URL. The authority follows the URL rules: user information and host
// may hold only their own characters (so "evil.example\@tovrin.example" is
// no URL at all, where splitting at the "@" would find a trusted host), an
// IPv6 host stands in brackets, and a port is digits.
std::optional<OriginParts> parseOrigin(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  OriginParts parts;
  size_t colon = text.find(':');
  bool hasScheme = colon != std::string_view::npos && IsURLScheme(text.substr(0, colon));
  if (!hasScheme) {
    if (colon == 0) return std::nullopt;  // "missing protocol scheme"
    return parts;                         // a relative reference: no scheme, no host
  }
  parts.scheme = base::ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    // User information may hold ":" but no "@": a second "@" makes the
    // authority invalid rather than moving the host.
    if (!validURLText(authority.substr(0, at), ":")) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  auto split = base::SplitHostPort(authority, base::PortRule::kOptional);
  if (!split || !isDigits(split->port)) return std::nullopt;
  if (split->bracketed) {
    std::array<uint8_t, 16> ip;
    if (!base::ParseIPv6(split->host, ip)) return std::nullopt;
  } else if (!validURLText(split->host, "")) {
    return std::nullopt;
  }
  parts.host = std::string(split->host);
  return parts;
}

}  // namespace

bool originAllowed(std::string_view origin, const std::optional<std::vector<std::string>>& allowed,
                   bool trustedDomains) {
  if (auto parts = parseOrigin(origin); trustedDomains && parts && parts->scheme == "https") {
    std::string_view host = parts->host;
    for (std::string_view domain : kTrustedDomains) {
      if (host == domain) return true;
      if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
        return true;
    }
  }
  if (allowed) {
    for (const auto& entry : *allowed) {
      if (base::EqualFold(entry, origin)) return true;
    }
  }
  return false;
}

bool hostAllowed(std::string_view host) {
  auto split = base::SplitHostPort(host, base::PortRule::kOptional);
  if (!split || !isDigits(split->port)) return false;
  if (split->bracketed) return split->host == "::1";
  return split->host == "127.0.0.1" || base::EqualFold(split->host, "localhost");
}

}  // namespace server
