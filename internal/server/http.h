// The request and response records that route handlers work on. They are
// independent of the HTTP library, which lives in http_server.cpp alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent, e.g. "/ping?x=1"
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the target's query, without "?"
  // An absolute-form target ("http://127.0.0.1:9100/ping") names the host
  // itself: its authority then takes the place of the Host header.
  bool absoluteForm = false;
  std::string authority;
  HeaderList headers;
  // Handlers may decode the body where it lies (JSON strings unescaped and
  // base64 decoded in place), so that a large body is never copied.
  mutable std::string body;
  int versionMajor = 1;
  int versionMinor = 1;
  // Ends when the client goes away or the server stops.
  base::Context::Ptr context = base::Context::Background();

  // Header returns the first value of a header (names match without regard
  // to case), or "" when it is absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // QueryValue returns the first value of a query parameter, decoded.
  std::string QueryValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Set replaces every value of a header with one value.
  void Set(std::string_view name, std::string value);
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

using HandlerFunc = std::function<void(const Request&, Response&)>;

// PercentDecode decodes %XX escapes (and "+" as a blank when plus is set).
// Returns false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string& out, bool plus);

// URLCharAllowed tells whether c may stand as it is in a URL part whose own
// characters are the unreserved ones, the sub-delimiters
// ("-._~!$&'()*+,;=") and extra.
bool URLCharAllowed(char c, std::string_view extra);
// ValidEscapeAt tells whether text holds a well-formed "%XX" at i.
bool ValidEscapeAt(std::string_view text, size_t i);
// IsURLScheme tells whether text is a URL scheme: a letter, then letters,
// digits, "+", "-" and ".".
bool IsURLScheme(std::string_view text);

// RequestTarget is a request target split into its parts, still escaped.
struct RequestTarget {
  bool absoluteForm = false;
  std::string_view authority;  // absolute form only
  std::string_view path;       // "/" when an absolute-form target has none
  std::string_view query;      // without "?"
  bool hasQuery = false;
};
// SplitTarget splits an origin-form ("/ping?x=1") or absolute-form
// ("http://127.0.0.1:9100/ping?x=1") target. Other text is taken as a path.
RequestTarget SplitTarget(std::string_view target);

// ScanHeaderLines reads the complete header lines of a request whose header
// block could not be parsed as a whole (it is too large): lines that are no
// header line (the request line, when still there) are skipped, and an
// unfinished last line is left out.
HeaderList ScanHeaderLines(std::string_view raw);

// EscapePath writes a decoded URL path back in URL form: every byte outside
// the characters a path segment may hold as they are (letters, digits,
// "-._~!$&'()*+,;=:@" and "/") is percent-encoded, "%" included.
std::string EscapePath(std::string_view path);
// EscapeQuery makes a raw query safe to write into a URL: its escapes stay,
// every byte that a query may not hold as it is gets percent-encoded.
std::string EscapeQuery(std::string_view rawQuery);
// EscapeHTML replaces the characters that mean markup in HTML text or an
// attribute value ("&", "<", ">", '"', "'") with character references.
std::string EscapeHTML(std::string_view text);

}  // namespace server
