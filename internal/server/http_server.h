// The agent's HTTP/1.1 server on a loopback address. Connections are served
// asynchronously on the thread that calls Serve (the I/O thread); request
// handlers run on a pool with a thread for every request in flight up to a
// cap, so a slow print never holds up other requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/server/http.h"

namespace server {

struct Limits {
  std::chrono::milliseconds readHeaderTimeout{10'000};  // also for the next request on a kept-alive connection
  std::chrono::milliseconds writeTimeout{120'000};     // from the end of the request header to the end of the reply
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 32 * 1024 * 1024;
  // After refusing a request that was not read to its end, the server reads
  // and drops what the client still sends for up to this long and this
  // much before it closes, so that the client gets to read the refusal.
  std::chrono::milliseconds lingerTime{2'000};
  size_t lingerBytes = 64 * 1024 * 1024;
  // Handlers run on at most maxWorkers threads. They mostly wait (on a
  // printer's socket, the spooler, a discovery) rather than compute, so the
  // cap is set by how many may wait at once, not by the cores: a browser
  // sends at most six requests at a time to one host whatever its tabs, so
  // 32 lets several browsers and programs each have a print stuck on a
  // silent printer for its 20 s while others are still served, and keeps a
  // runaway caller from making hundreds of threads. Past the cap, up to
  // maxQueued requests wait for the first thread that comes free; further
  // ones are answered 503 with Retry-After at once, rather than after
  // minutes in a queue.
  size_t maxWorkers = 32;
  size_t maxQueued = 64;
};

class HttpServer {
 public:
  HttpServer(std::string address, HandlerFunc handler, Limits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // SetRefusalHeaders sets what adds headers to the server's own refusals
  // of a request whose header lines were read (413, 431, 503); it sees those
  // lines in the request. Set it before serving.
  void SetRefusalHeaders(HandlerFunc addHeaders);
  // SetQuickRequests names the requests whose handler answers at once,
  // without waiting on anything (a disk, a printer, the network): they are
  // answered on the I/O thread, which saves two thread hand-offs per
  // request. Everything else runs on a pool thread, never on the I/O
  // thread. Set it before serving.
  void SetQuickRequests(std::function<bool(const Request&)> isQuick);
  // SetRequestDone sets what runs on the pool thread after each of its
  // handlers, once the reply is handed over: the program's memory policy
  // (the server itself sets none). Set it before serving.
  void SetRequestDone(std::function<void()> done);

  const std::string& Address() const;
  // Port is the bound port (useful after listening on port 0).
  int Port() const;

  // Listen binds the address ("host:port"). The error reads like
  // "listen tcp 127.0.0.1:9100: bind: address already in use".
  base::Status Listen();
  // Serve accepts and serves connections until Shutdown has finished; it then
  // returns the error ErrServerClosed.
  base::Status Serve();
  // ListenAndServe is Listen followed by Serve.
  base::Status ListenAndServe();
  // Shutdown stops accepting, closes idle connections and waits until the
  // requests in flight have been answered or the limit has passed. Returns
  // false when the limit passed first.
  bool Shutdown(std::chrono::milliseconds limit);

  static constexpr const char* kErrServerClosed = "http: Server closed";

  struct Impl;  // defined in http_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// ErrorReply fills a response with our plain-text error form: the status,
// "text/plain; charset=utf-8", "nosniff" and the message with a line feed.
void ErrorReply(Response& res, int status, std::string_view message);

}  // namespace server
