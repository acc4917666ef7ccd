// The only translation unit that includes Boost.Beast and Boost.Asio: they
// are heavy to compile, and nothing else needs to see them.
#include <utility>  // before Asio: asio/awaitable.hpp needs std::exchange

#include "internal/server/http_server.h"

#include <atomic>
#include <charconv>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/host_port.h"
#include "internal/base/port_owner.h"
#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/server/worker_pool.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void ErrorReply(Response& res, int status, std::string_view message) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

namespace {

// errorText is the system's text for a socket error.
std::string errorText(const beast::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return base::OsErrorText(ec.value());
  return base::LowerFirstLetter(ec.message());
}


// headerList copies the header lines of a (possibly partly) parsed request.
HeaderList headerList(const http::request<http::string_body>& message) {
  HeaderList out;
  for (const auto& field : message) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

std::string sizeText(size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

class Connection;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::string address;
  HandlerFunc handler;
  HandlerFunc refusalHeaders;
  std::function<bool(const Request&)> isQuick;
  std::function<void()> requestDone;
  Limits limits;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<WorkerPool> workers;

  std::mutex mu;
  std::condition_variable drained;
  int inFlight = 0;  // requests read and not yet answered
  bool shuttingDown = false;
  bool stopped = false;
  std::list<std::weak_ptr<Connection>> connections;

  void accept();
  void requestStarted() {
    std::lock_guard lock(mu);
    ++inFlight;
  }
  void requestFinished() {
    std::lock_guard lock(mu);
    if (--inFlight == 0) drained.notify_all();
  }
  bool isShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  void Start() { readHeader(); }

  // Idle means waiting for a request that has not begun to arrive.
  void CloseIfIdle() {
    if (idle_) close();
  }
  void Close() { close(); }

 private:
  void readHeader() {
    if (server_->isShuttingDown()) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->limits.maxHeaderBytes));
    parser_->body_limit(server_->limits.maxBodyBytes);
    idle_ = buffer_.size() == 0;
    stream_.expires_after(server_->limits.readHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) return failRead(ec);
    headerDone_ = Clock::now();
    stream_.expires_never();
    auto& req = parser_->get();
    auto hosts = req.count(http::field::host);
    if (req.version() == 11 && hosts == 0) return replyAndClose(400, "missing required Host header");
    // Two Host headers would let the host check and whatever reads the
    // request later disagree about which one counts.
    if (hosts > 1) return replyAndClose(400, "too many Host headers");
    auto expect = req[http::field::expect];
    if (beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*msg),
                        [self = shared_from_this(), msg](beast::error_code wec, size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    // The buffer is read into as far as it has room: left at the size the
    // header needed, a multi-megabyte body would arrive a few hundred bytes
    // per read.
    if (!parser_->is_done() && buffer_.capacity() < kBodyReadChunk) buffer_.reserve(kBodyReadChunk);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void failRead(beast::error_code ec) {
    // Refusals of a request whose header lines we could read carry the
    // headers the server adds for that request (CORS), so that a page can
    // read why it was refused.
    if (ec == http::error::header_limit) {
      // The parser has taken the lines it could read so far; the rest of
      // what arrived is still in the buffer.
      Request partial;
      partial.headers = headerList(parser_->get());
      auto raw = buffer_.data();
      for (auto& field : ScanHeaderLines(std::string_view(static_cast<const char*>(raw.data()), raw.size())))
        partial.headers.push_back(std::move(field));
      return replyAndClose(431,
                           fmt::format("request header fields too large (limit {})",
                                       sizeText(server_->limits.maxHeaderBytes)),
                           &partial);
    }
    if (ec == http::error::body_limit) {
      Request partial;
      partial.headers = headerList(parser_->get());
      return replyAndClose(413, fmt::format("request body too large (limit {})", sizeText(server_->limits.maxBodyBytes)),
                           &partial);
    }
    // A malformed request gets an answer; a connection that ends, times out
    // or breaks is just closed.
    bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return replyAndClose(400, "bad request: " + ec.message());
    close();
  }

  void onBody(beast::error_code ec) {
    if (ec) return failRead(ec);
    auto parsed = parser_->release();
    parser_.reset();
    // An idle kept-alive connection holds no more than its next header needs.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();

    auto req = std::make_shared<Request>();
    req->method = std::string(parsed.method_string());
    req->target = std::string(parsed.target());
    req->versionMajor = static_cast<int>(parsed.version() / 10);
    req->versionMinor = static_cast<int>(parsed.version() % 10);
    RequestTarget target = SplitTarget(req->target);
    req->absoluteForm = target.absoluteForm;
    req->authority = std::string(target.authority);
    if (target.hasQuery) req->rawQuery = std::string(target.query);
    if (!PercentDecode(target.path, req->path, false)) return replyAndClose(400, "bad request: invalid URL escape");
    req->headers = headerList(parsed);
    req->body = std::move(parsed.body());
    keepAlive_ = parsed.keep_alive();
    head_ = parsed.method() == http::verb::head;

    server_->requestStarted();
    if (server_->isQuick && server_->isQuick(*req)) {
      req->context = base::Context::Background();
      Response res;
      server_->handler(*req, res);
      return writeReply(res, true);
    }
    auto context = base::Context::WithCancel(base::Context::Background());
    req->context = context;
    context_ = context;
    watchForHangUp();

    // The handler runs on a pool thread; the reply is written back on the
    // connection's I/O thread.
    auto self = shared_from_this();
    bool taken = server_->workers->Run([self, req]() {
      auto res = std::make_shared<Response>();
      self->server_->handler(*req, *res);
      if (self->server_->requestDone) self->server_->requestDone();
      // Once the server has stopped serving, nobody would run the reply.
      std::lock_guard lock(self->server_->mu);
      if (!self->server_->stopped)
        asio::post(self->stream_.get_executor(), [self, res]() { self->writeReply(*res, true); });
    });
    if (!taken) refuseBusy(*req);
  }

  // refuseBusy answers a request that found every worker busy and the
  // queue full. It was read to its end, so the connection may go on.
  void refuseBusy(const Request& req) {
    logx::Logf("HTTP 503: {}", kBusy);
    Response res;
    ErrorReply(res, 503, kBusy);
    res.Set("Retry-After", kBusyRetrySeconds);
    if (server_->refusalHeaders) server_->refusalHeaders(req, res);
    writeReply(res, true);
  }

  // While a handler runs, a read on the idle socket tells when the client has
  // gone away, so that long work (a discovery) can end early.
  void watchForHangUp() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!self->watching_ || ec) return;
      beast::error_code aec;
      size_t available = self->stream_.socket().available(aec);
      if (aec || available == 0) {
        if (self->context_) self->context_->Cancel();
      }
    });
  }

  void writeReply(const Response& res, bool counted) {
    if (watching_) {
      watching_ = false;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers) msg->insert(name, value);
    if (server_->isShuttingDown()) keepAlive_ = false;
    msg->keep_alive(keepAlive_);
    if (!res.body.empty() && !res.HasHeader("Content-Type")) msg->set(http::field::content_type, "text/plain; charset=utf-8");
    msg->content_length(res.body.size());
    if (!head_ && res.status != 204 && res.status != 304) msg->body() = res.body;
    auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*msg);
    if (head_) serializer->split(true);
    stream_.expires_at(headerDone_ + server_->limits.writeTimeout);
    auto done = [self = shared_from_this(), msg, serializer, counted](beast::error_code ec, size_t) {
      self->stream_.expires_never();
      if (counted) self->server_->requestFinished();
      if (self->context_) {
        self->context_->Cancel();
        self->context_.reset();
      }
      if (!ec && self->linger_) return self->lingerClose();
      if (ec || !self->keepAlive_) return self->close();
      self->readHeader();
    };
    if (head_)
      http::async_write_header(stream_, *serializer, std::move(done));
    else
      http::async_write(stream_, *serializer, std::move(done));
  }

  void replyAndClose(int status, std::string message, const Request* partial = nullptr) {
    logx::Logf("HTTP {}: {}", status, message);
    Response res;
    ErrorReply(res, status, message);
    if (partial && server_->refusalHeaders) server_->refusalHeaders(*partial, res);
    keepAlive_ = false;
    head_ = false;
    // What the client still sends (the rest of a body too large, say) is
    // read after the reply; closing on unread input would make the client
    // see a reset instead of the reply.
    linger_ = true;
    if (headerDone_ == Clock::time_point{}) headerDone_ = Clock::now();
    writeReply(res, false);
  }

  // lingerClose ends a connection whose request was refused before it was
  // read to its end: the sending side is shut down (the client sees the end
  // of the reply), then incoming bytes are read and dropped until the client
  // closes too, or the time or byte limit for this is reached.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingerLeft_ = server_->limits.lingerBytes;
    drain_ = std::make_unique<char[]>(kDrainChunk);
    stream_.expires_after(server_->limits.lingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->lingerLeft_) {
                                self->drain_.reset();
                                return self->close();
                              }
                              self->lingerLeft_ -= n;
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  std::shared_ptr<HttpServer::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point headerDone_{};
  bool keepAlive_ = false;
  bool head_ = false;
  bool idle_ = false;
  bool watching_ = false;
  bool linger_ = false;
  size_t lingerLeft_ = 0;
  static constexpr size_t kDrainChunk = 64 * 1024;
  static constexpr size_t kBodyReadChunk = 64 * 1024;
  static constexpr size_t kIdleBuffer = 4 * 1024;
  static constexpr const char* kBusy = "busy: too many requests at once; try again";
  // Requests that fill the pool wait on printers, which answer or time out
  // within seconds.
  static constexpr const char* kBusyRetrySeconds = "5";
  std::unique_ptr<char[]> drain_;
  base::Context::Ptr context_;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!self->acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    {
      std::lock_guard lock(self->mu);
      std::erase_if(self->connections, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
      self->connections.push_back(conn);
    }
    conn->Start();
    self->accept();
  });
}

HttpServer::HttpServer(std::string address, HandlerFunc handler, Limits limits) : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  impl_->workers = std::make_unique<WorkerPool>(limits.maxWorkers, limits.maxQueued);
}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void HttpServer::SetRefusalHeaders(HandlerFunc addHeaders) { impl_->refusalHeaders = std::move(addHeaders); }

void HttpServer::SetQuickRequests(std::function<bool(const Request&)> isQuick) {
  impl_->isQuick = std::move(isQuick);
}

void HttpServer::SetRequestDone(std::function<void()> done) { impl_->requestDone = std::move(done); }

const std::string& HttpServer::Address() const { return impl_->address; }

int HttpServer::Port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

base::Status HttpServer::Listen() {
  const std::string& address = impl_->address;
  auto split = base::SplitHostPort(address);
  if (!split) return base::Errorf("listen tcp {}: missing port in address", address);
  beast::error_code ec;
  auto ip = asio::ip::make_address(std::string(split->host), ec);
  if (ec) return base::Errorf("listen tcp {}: invalid address {}", address, split->host);
  unsigned port = 0;
  auto [end, err] = std::from_chars(split->port.data(), split->port.data() + split->port.size(), port);
  if (split->port.empty() || err != std::errc() || end != split->port.data() + split->port.size() || port > 65535)
    return base::Errorf("listen tcp {}: invalid port", address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return base::Errorf("listen tcp {}: socket: {}", address, errorText(ec));
#ifndef _WIN32
  // On Windows this option would let a second program bind the same port;
  // there the default already allows a quick restart.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    // Whoever holds the port receives what browsers send to the agent:
    // the message names it.
    std::string holder = ec == asio::error::address_in_use && ip.is_v4()
                             ? base::HeldByText(ip.to_string(), static_cast<uint16_t>(port))
                             : "";
    return base::Errorf("listen tcp {}: bind: {}{}", address, errorText(ec), holder);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return base::Errorf("listen tcp {}: listen: {}", address, errorText(ec));
  }
  return {};
}

base::Status HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return base::Errorf("http: server on {} is not listening", impl_->address);
  impl_->accept();
  {
    auto guard = asio::make_work_guard(impl_->ioc);
    impl_->ioc.run();
  }
  // Close what is left and let the aborted operations finish, so that the
  // handlers they hold (and the connections those hold) are released.
  std::list<std::weak_ptr<Connection>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    conns.swap(impl_->connections);
  }
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& w : conns) {
    if (auto c = w.lock()) c->Close();
  }
  impl_->ioc.restart();
  impl_->ioc.run();
  return base::Fail(kErrServerClosed);
}

base::Status HttpServer::ListenAndServe() {
  if (auto s = Listen(); !s) return s;
  return Serve();
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  auto impl = impl_;
  auto deadline = Clock::now() + limit;
  {
    std::lock_guard lock(impl->mu);
    if (impl->shuttingDown) return false;
    impl->shuttingDown = true;
  }
  asio::post(impl->ioc, [impl]() {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    std::list<std::weak_ptr<Connection>> conns;
    {
      std::lock_guard lock(impl->mu);
      conns = impl->connections;
    }
    for (auto& w : conns) {
      if (auto c = w.lock()) c->CloseIfIdle();
    }
  });
  bool finished;
  {
    std::unique_lock lock(impl->mu);
    finished = impl->drained.wait_until(lock, deadline, [&] { return impl->inFlight == 0; });
  }
  impl->ioc.stop();
  return finished;
}

}  // namespace server
