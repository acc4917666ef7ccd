// The route table: each pattern with its handler. Handlers run inside the
// frame (frame.cpp), which hands them the settings it loaded and the
// printing layer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/printing/printing.h"
#include "internal/server/http.h"

namespace server {

using RouteFunc =
    std::function<void(const Request&, Response&, const config::Config& settings, printing::Printing& printing)>;

struct Route {
  std::string pattern;  // matches the path exactly; "/" takes every other path
  RouteFunc handler;
  // A quick route answers at once from memory: it needs no settings (unless
  // the request names an origin to check), prints nothing and waits on
  // nothing.
  bool quick = false;
};

// Routes lists the thirteen routes in the order they are registered.
std::vector<Route> Routes();

// Handlers of the frame's own routes.
void handlePing(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handleVersion(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handleConfig(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handleLog(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
// The printer lists and the print routes.
void handleStatus(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handlePrinters(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handlePrintersV2(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
// handlePrinterStatus answers GET /printer-status?printer=<pinned name or
// address> with the network printer's state.
void handlePrinterStatus(const Request& req, Response& res, const config::Config& settings,
                         printing::Printing& printing);
void handleDiscover(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handlePrintImage(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
void handlePrintImagesBatch(const Request& req, Response& res, const config::Config& settings,
                            printing::Printing& printing);
void handleTestPrint(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);
// withPinnedStates fills in the state of the list's pinned network printers.
void withPinnedStates(std::vector<printer::Printer>& list, const config::Config& settings,
                      printing::Printing& printing);
// handleRaw serves the catch-all route: raw data by POST to "/" exactly,
// 404 for every other path and method.
void handleRaw(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing);

}  // namespace server
