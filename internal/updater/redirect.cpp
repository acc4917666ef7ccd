// Resolution of relative references as browsers and HTTP clients do it, for
// the absolute http and https URLs that redirects start from.
#include "internal/updater/redirect.h"

#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace updater {

namespace {

struct Parts {
  std::string_view scheme;     // without ':'
  std::string_view authority;  // without "//"; hasAuthority tells if present
  bool hasAuthority = false;
  std::string_view path;
  std::string_view query;  // with '?'
};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

Parts split(std::string_view s) {
  Parts p;
  s = s.substr(0, s.find('#'));
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t i = 0; i < colon && scheme; ++i) scheme = isSchemeChar(s[i], i == 0);
    if (scheme) {
      p.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?");
    p.authority = s.substr(0, end);
    p.hasAuthority = true;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  size_t q = s.find('?');
  p.path = s.substr(0, q);
  if (q != std::string_view::npos) p.query = s.substr(q);
  return p;
}

// removeDots drops "." and ".." segments from an absolute path.
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
      trailingSlash = false;
    }
    if (last) break;
    i = slash + 1;
  }
  std::string result;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (trailingSlash) result += '/';
  if (!result.starts_with('/')) result.insert(result.begin(), '/');
  return result;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view ref) {
  ref = base::TrimSpace(ref);
  Parts b = split(base), r = split(ref);
  std::string scheme(r.scheme.empty() ? b.scheme : r.scheme);
  std::string authority, path, query;
  if (!r.scheme.empty() || r.hasAuthority) {
    authority = r.authority;
    path = removeDots(r.path);
    query = r.query;
  } else {
    authority = b.authority;
    if (r.path.empty()) {
      path = b.path.empty() ? "/" : std::string(b.path);
      query = r.query.empty() ? b.query : r.query;
    } else {
      if (r.path.starts_with('/')) {
        path = removeDots(r.path);
      } else {
        // The reference replaces the last segment of the base path.
        std::string_view dir = b.path.substr(0, b.path.rfind('/') + 1);
        path = removeDots(std::string(dir.empty() ? "/" : dir) + std::string(r.path));
      }
      query = r.query;
    }
  }
  if (path.empty()) path = "/";
  return scheme + "://" + authority + path + query;
}

bool leavesHttps(std::string_view from, std::string_view to) {
  auto isHttps = [](std::string_view url) { return base::ToLowerASCII(split(base::TrimSpace(url)).scheme) == "https"; };
  return isHttps(from) && !isHttps(to);
}

std::string redirectRefusal(std::string_view to) {
  return fmt::format("refused a redirect from https to {}", base::Quote(to));
}

}  // namespace updater
