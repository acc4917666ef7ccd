// The agent's HTTP API: the route table with its frame (settings, host and
// origin checks, CORS headers, preflight answers) and the server on the
// agent address. The routes print through the printing layer they are
// given: the system's in the agent, a fake in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/printing/printing.h"
#include "internal/server/http.h"
#include "internal/server/http_server.h"

namespace server {

inline constexpr const char* kAgentAddress = "127.0.0.1:9100";

// New builds the HTTP server for a listen address with the route table,
// a 10 s read-header time-out and a 120 s write time-out; not yet listening.
std::unique_ptr<HttpServer> New(const std::string& address, std::shared_ptr<printing::Printing> printing);

// Handler returns the route table: thirteen routes, each in the frame.
HandlerFunc Handler(std::shared_ptr<printing::Printing> printing);
// IsQuick tells whether a request goes to a quick route (answered on the
// server's I/O thread).
bool IsQuick(const Request& req);

// The version that /version and /status report; start-up sets it.
void SetReportedVersion(std::string version);
std::string ReportedVersion();

// originAllowed tells whether a page of this origin may call the API;
// trustedDomains false leaves only the allowed list (the settings'
// TrustedDomains).
bool originAllowed(std::string_view origin, const std::optional<std::vector<std::string>>& allowed,
                   bool trustedDomains = true);
// hostAllowed tells whether a Host header names the loopback interface.
bool hostAllowed(std::string_view host);
// cors applies the origin policy and sets the access-control headers;
// returns false when it has answered the request with a rejection.
bool cors(Response& res, const Request& req, const std::optional<std::vector<std::string>>& allowed,
          bool trustedDomains = true);
// writeErr logs "HTTP <code>: <message>" and answers with the error reply.
void writeErr(Response& res, int code, const base::Error& err);
// notFound answers 404 "404 page not found" without a log line.
void notFound(Response& res);
// cleanPath returns the canonical form of a URL path (no "." or ".."
// elements, no doubled slashes, a trailing slash kept).
std::string cleanPath(std::string_view path);

}  // namespace server
