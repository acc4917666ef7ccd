// The route table: each pattern with its handler. Handlers run inside the
// frame (frame.cpp), which hands them the settings it loaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/server/http.h"

namespace server {

using RouteFunc = std::function<void(const Request&, Response&, const config::Config&)>;

struct Route {
  std::string pattern;  // matches the path exactly; "/" takes every other path
  RouteFunc handler;
};

// Routes lists the twelve routes in the order they are registered.
std::vector<Route> Routes();

// Handlers of the frame's own routes.
void handlePing(const Request& req, Response& res, const config::Config& settings);
void handleVersion(const Request& req, Response& res, const config::Config& settings);

}  // namespace server
