// The frame around every route: host check, settings, origin policy with its
// CORS headers, preflight answers; and the route table itself.
#include <algorithm>
#include <mutex>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/logx/logx.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

namespace {

std::mutex versionMu;
std::string reportedVersion = "2.0.0-dev";

// redirect answers a permanent redirect to the cleaned path. The path was
// decoded from the request and may hold any byte (CR, LF, quotes, markup):
// it is written back in URL form for the Location header and escaped again
// for the HTML body, so a request can't add headers or markup of its own.
void redirect(const Request& req, Response& res, const std::string& path) {
  std::string location = EscapePath(path);
  if (!req.rawQuery.empty()) location += "?" + EscapeQuery(req.rawQuery);
  res.status = 301;
  res.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + EscapeHTML(location) + "\">Moved Permanently</a>.\n\n";
  }
}

// wrap puts a route's handler into the frame.
HandlerFunc wrap(RouteFunc route, bool quick, std::shared_ptr<printing::Printing> printing) {
  return [route = std::move(route), quick, printing = std::move(printing)](const Request& req, Response& res) {
    // A page on a foreign name that resolves to 127.0.0.1 (DNS rebinding)
    // would call us as its own origin, without an Origin header: only
    // requests that name the loopback interface are served.
    // An absolute-form target names the host itself, in place of Host.
    bool named = req.absoluteForm || req.HasHeader("Host");
    if (named && !hostAllowed(req.absoluteForm ? req.authority : req.Header("Host"))) {
      writeErr(res, 403, base::Error("host not allowed"));
      return;
    }
    // A quick route reads the settings only for the origin check.
    config::Config settings = quick && !req.HasHeader("Origin") ? config::Default() : config::Load();
    if (!cors(res, req, settings.AllowedOrigins, settings.TrustedDomains)) return;
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.body.clear();
      return;
    }
    route(req, res, settings, *printing);
  };
}

}  // namespace

void SetReportedVersion(std::string version) {
  std::lock_guard lock(versionMu);
  reportedVersion = std::move(version);
}

std::string ReportedVersion() {
  std::lock_guard lock(versionMu);
  return reportedVersion;
}

void writeErr(Response& res, int code, const base::Error& err) {
  logx::Logf("HTTP {}: {}", code, err.message());
  ErrorReply(res, code, err.message());
}

void notFound(Response& res) { ErrorReply(res, 404, "404 page not found"); }

namespace {

enum class Caller { kAllowed, kSiteWithoutOrigin, kOriginRefused };

Caller judgeCaller(const Request& req, const std::string& origin,
                   const std::optional<std::vector<std::string>>& allowed, bool trustedDomains) {
  if (origin.empty()) {
    // Browsers send no Origin with simple GETs that a page makes across
    // sites (an <img> or <script> pointing at us), but they do send
    // Sec-Fetch-Site. Programs on this PC send neither, and a user who types
    // our address gets "none".
    std::string site = base::ToLowerASCII(req.Header("Sec-Fetch-Site"));
    if (site == "cross-site" || site == "same-site") return Caller::kSiteWithoutOrigin;
    return Caller::kAllowed;
  }
  return originAllowed(origin, allowed, trustedDomains) ? Caller::kAllowed : Caller::kOriginRefused;
}

void setCorsHeaders(Response& res, const std::string& origin) {
  if (!origin.empty()) res.Set("Access-Control-Allow-Origin", origin);
  res.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  res.Set("Access-Control-Allow-Private-Network", "true");
}

// refusalHeaders gives the server's own refusals (413, 431) the CORS
// headers that the request's other replies would carry.
void refusalHeaders(const Request& req, Response& res) {
  std::string origin = req.Header("Origin");
  config::Config settings = config::Load();
  if (judgeCaller(req, origin, settings.AllowedOrigins, settings.TrustedDomains) == Caller::kAllowed)
    setCorsHeaders(res, origin);
}

}  // namespace

bool cors(Response& res, const Request& req, const std::optional<std::vector<std::string>>& allowed,
          bool trustedDomains) {
  std::string origin = req.Header("Origin");
  switch (judgeCaller(req, origin, allowed, trustedDomains)) {
    case Caller::kSiteWithoutOrigin:
      writeErr(res, 403, base::Error("origin not allowed"));
      return false;
    case Caller::kOriginRefused:
      logx::Logf("CORS: rejected origin {}", base::Quote(origin));
      ErrorReply(res, 403, "origin not allowed");
      return false;
    case Caller::kAllowed:
      break;
  }
  setCorsHeaders(res, origin);
  return true;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

HandlerFunc Handler(std::shared_ptr<printing::Printing> printing) {
  struct Entry {
    std::string pattern;
    HandlerFunc handler;
  };
  auto table = std::make_shared<std::vector<Entry>>();
  HandlerFunc root;
  for (auto& route : Routes()) {
    if (route.pattern == "/")
      root = wrap(route.handler, route.quick, printing);
    else
      table->push_back({route.pattern, wrap(route.handler, route.quick, printing)});
  }
  return [table, root](const Request& req, Response& res) {
    if (req.method == "OPTIONS" && req.target == "*") {
      res.status = 200;
      return;
    }
    if (req.method != "CONNECT") {
      std::string clean = cleanPath(req.path);
      if (clean != req.path) return redirect(req, res, clean);
    }
    for (const auto& e : *table) {
      if (e.pattern == req.path) return e.handler(req, res);
    }
    root(req, res);
  };
}

bool IsQuick(const Request& req) {
  static const std::vector<std::string> quickPaths = [] {
    std::vector<std::string> paths;
    for (const auto& route : Routes())
      if (route.quick) paths.push_back(route.pattern);
    return paths;
  }();
  if (req.method != "GET" && req.method != "HEAD") return false;
  return std::find(quickPaths.begin(), quickPaths.end(), req.path) != quickPaths.end();
}

std::unique_ptr<HttpServer> New(const std::string& address, std::shared_ptr<printing::Printing> printing) {
  Limits limits;  // 10 s read-header, 120 s write, 64 KiB header, 32 MiB body
  auto server = std::make_unique<HttpServer>(address, Handler(std::move(printing)), limits);
  server->SetRefusalHeaders(refusalHeaders);
  server->SetQuickRequests(IsQuick);
  return server;
}

}  // namespace server
