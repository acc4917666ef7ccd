// The updater's HTTP client: one GET with an overall time limit (connection,
// redirects and the whole body together), at most 10 redirects, proxies as
// the system's HTTP library finds them. WinHTTP on Windows, libcurl on Linux.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace updater {

// Reply is the final response of a request (after redirects), whose header
// has arrived. Dropping it closes the connection.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual int Status() const = 0;
  // Read gives up to cap bytes of the body into buf; 0 at its end. An error
  // when the transfer breaks off or the time limit passes.
  virtual base::Result<size_t> Read(char* buf, size_t cap) = 0;
};

// httpGet sends the request and waits for the final response's header. The
// time limit runs from this call to the end of the body.
base::Result<std::unique_ptr<Reply>> httpGet(const std::string& url, std::chrono::seconds limit);

// requestError is the error of a failed request: "GET <url>: <cause>".
inline base::Error requestError(const std::string& url, std::string_view cause) {
  return base::Error(fmt::format("GET {}: {}", url, cause));
}

}  // namespace updater
