// The tray's client for the agent's local HTTP API. One client serves the
// whole tray: calls are synchronous and may come from many threads at once.
// Each request has one overall deadline covering the connection, sending and
// reading the whole reply. Kept-alive connections are reused; no proxy is
// ever used and no Origin header is sent.
//
// Errors of the client itself name the request, e.g.
// "GET http://127.0.0.1:9100/ping: connection refused".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tray {

// One printer as the tray reads it from a printer list. Keys match without
// regard to case; other keys are ignored; a missing key leaves the field
// empty.
struct PrinterInfo {
  std::string Name;
  std::string Kind;
  std::string Port;
  std::string Status;
  bool Default = false;
  std::string Address;
  // What a pinned network printer says of itself ("ready", "paper out", …)
  // and the command language it speaks ("zpl", …); empty when the agent
  // doesn't say.
  std::string State = {};
  std::string Language = {};

  bool operator==(const PrinterInfo&) const = default;
};

// DecodePrinterList reads one JSON value (text after it is ignored) as a
// printer list; null reads as an empty list.
base::Result<std::vector<PrinterInfo>> DecodePrinterList(std::string_view body);

// PrinterBody is {"<member>":"<name>"} with the name as a JSON string:
// quote and backslash escaped, \n \r \t, other control characters as \u
// escapes, every other character (non-ASCII included) unchanged.
std::string PrinterBody(std::string_view member, std::string_view name);

class AgentClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{8000};

  // host is an IP address ("127.0.0.1").
  AgentClient(std::string host, int port, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // SetGuard installs a check that runs before every request, for whether
  // whoever listens on the agent's address may be trusted with it (set once,
  // before the first request). When it fails, nothing is sent and the
  // request fails with the check's error as its cause.
  void SetGuard(std::function<base::Status()> guard);
  // Guard runs that check; without one it passes.
  base::Status Guard();

  // ServiceUp: GET /ping answered with status 200 in time.
  bool ServiceUp();
  // FetchPrinters: GET /printers/v2 decoded as a printer list, whatever the
  // status; a body that isn't one is an error.
  base::Result<std::vector<PrinterInfo>> FetchPrinters();
  // Rediscover: GET /discover decoded as a printer list; a body that isn't
  // one gives an empty list. Fails only when the request fails.
  base::Result<std::vector<PrinterInfo>> Rediscover();
  // PostJSON posts body as application/json. Any status but 200 is an error
  // whose text is the reply body (at most 2048 bytes, trimmed) or, when that
  // is empty, the status line ("500 Internal Server Error").
  base::Status PostJSON(const std::string& path, const std::string& body);
  base::Status TestPrint(const std::string& printer);
  base::Status SetDefaultPrinter(const std::string& printer);

  // The request URL for a path, as error texts show it.
  std::string URL(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tray
