#include "cmd/tray/agent_client.h"

// Asio needs std::exchange declared before its headers.
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <optional>

#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/jsonx/value.h"

namespace tray {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kErrorBodyBytes = 2048;
constexpr size_t kListBodyBytes = 16 * 1024 * 1024;
constexpr size_t kPingBodyBytes = 4096;
constexpr size_t kIdleConnections = 4;

// A connection with an I/O context of its own, so that a synchronous call
// can run its steps with the stream's deadline on the calling thread.
struct Conn {
  asio::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
};

// Run starts one asynchronous step and runs it to its end.
template <typename Start>
beast::error_code Run(Conn& c, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  c.ioc.restart();
  c.ioc.run();
  return result;
}

// Still open and quiet: nothing to read and no end of stream.
bool LooksAlive(Conn& c) {
  auto& socket = c.stream.socket();
  if (!socket.is_open()) return false;
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char probe;
  socket.read_some(asio::buffer(&probe, 1), ec);
  bool alive = ec == asio::error::would_block || ec == asio::error::try_again;
  socket.non_blocking(false, ec);
  return alive && !ec;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string CauseText(const beast::error_code& ec, std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) return "no complete reply within " + DurationText(timeout);
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::connection_aborted) return "connection aborted";
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return "connection closed before the reply was complete";
  if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) return "address unreachable";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) return "malformed reply: " + ec.message();
  std::string text = base::LowerFirstLetter(ec.message());
  while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string PrinterBody(std::string_view member, std::string_view name) {
  std::string out = "{\"";
  out += member;
  out += "\":\"";
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    char32_t cp = c < 0x80 ? c : base::DecodeUTF8(name, i, len);
    bool valid = c < 0x80 || cp != 0xFFFD || len == 3;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (valid && IsControl(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(name.substr(i, len));  // invalid bytes pass as they are
    }
    i += len;
  }
  out += "\"}";
  return out;
}

base::Result<std::vector<PrinterInfo>> DecodePrinterList(std::string_view body) {
  auto value = jsonx::Parse(body, jsonx::Trailing::Ignore);
  if (!value) return base::Fail(value.error());
  std::vector<PrinterInfo> list;
  if (value->isNull()) return list;
  if (!value->isArray()) return base::Errorf("json: expected an array of printers, not {}", jsonx::TypeName(*value));
  list.reserve(value->items.size());
  for (const jsonx::Value& item : value->items) {
    PrinterInfo p;
    auto s = jsonx::DecodeObject(item, {
                                           jsonx::StringField("name", &p.Name),
                                           jsonx::StringField("kind", &p.Kind),
                                           jsonx::StringField("port", &p.Port),
                                           jsonx::StringField("status", &p.Status),
                                           jsonx::BoolField("default", &p.Default),
                                           jsonx::StringField("address", &p.Address),
                                           jsonx::StringField("state", &p.State),
                                           jsonx::StringField("language", &p.Language),
                                       });
    if (!s) return base::Fail(s.error());
    list.push_back(std::move(p));
  }
  return list;
}

struct AgentClient::Impl {
  std::string host;
  int port;
  std::chrono::milliseconds timeout;
  tcp::endpoint endpoint;
  bool endpointOK = false;

  std::function<base::Status()> guard;

  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Conn>> idle;

  struct Reply {
    unsigned status = 0;
    std::string statusLine;
    std::string body;  // at most the bytes asked for
  };

  // How much of the body a caller wants, and what happens to the rest.
  struct BodyLimit {
    size_t bytes;
    bool cut;  // true: keep the first bytes; false: a longer body is an error
  };

  std::unique_ptr<Conn> takeIdle() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (LooksAlive(*c)) return c;
    }
  }

  void putIdle(std::unique_ptr<Conn> c) {
    c->stream.expires_never();
    std::lock_guard lock(mu);
    if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
  }

  std::string fail(std::string_view method, std::string_view path, std::string_view cause) const {
    return fmt::format("{} http://{}:{}{}: {}", method, host, port, path, cause);
  }

  // Exchange sends one request on c and reads the reply. replyStarted tells
  // whether any byte of a reply arrived (a failure before that on a reused
  // connection may be retried). keep tells whether c can serve again.
  beast::error_code exchange(Conn& c, const http::request<http::string_body>& req, BodyLimit limit,
                             Clock::time_point deadline, Reply& out, bool& replyStarted, bool& keep, bool& tooLarge) {
    replyStarted = false;
    keep = false;
    tooLarge = false;
    c.stream.expires_at(deadline);
    beast::error_code ec = Run(c, [&](auto handler) { http::async_write(c.stream, req, std::move(handler)); });
    if (ec) return ec;

    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // Our own limits apply below (boost::none compares wrongly in this Beast).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = Run(c, [&](auto handler) { http::async_read_header(c.stream, c.buffer, parser, std::move(handler)); });
    replyStarted = parser.got_some();
    if (ec) return ec;

    const auto& head = parser.get();
    out.status = head.result_int();
    std::string reason(head.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(head.result()));
    out.statusLine = fmt::format("{} {}", out.status, reason);

    char chunk[16 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      ec = Run(c, [&](auto handler) { http::async_read(c.stream, c.buffer, parser, std::move(handler)); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return ec;
      size_t got = sizeof chunk - parser.get().body().size;
      size_t room = limit.bytes - out.body.size();
      if (got > room) {
        out.body.append(chunk, room);
        if (!limit.cut) tooLarge = true;
        return {};  // the rest stays unread: this connection is not reused
      }
      out.body.append(chunk, got);
    }
    keep = parser.keep_alive() && c.buffer.size() == 0;
    return {};
  }

  base::Result<Reply> request(http::verb method, const std::string& path, const std::string* body, BodyLimit limit) {
    const auto verbText = http::to_string(method);
    const std::string_view methodName(verbText.data(), verbText.size());
    if (!endpointOK) return base::Fail(fail(methodName, path, base::Quote(host) + " is not an IP address"));
    if (guard) {
      if (auto s = guard(); !s) return base::Fail(fail(methodName, path, s.error().message()));
    }
    const Clock::time_point deadline = Clock::now() + timeout;

    http::request<http::string_body> req{method, path, 11};
    req.set(http::field::host, fmt::format("{}:{}", host, port));
    if (body) {
      req.set(http::field::content_type, "application/json");
      req.body() = *body;
    }
    req.prepare_payload();

    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Conn> c = attempt == 0 ? takeIdle() : nullptr;
      const bool reused = c != nullptr;
      if (!c) {
        c = std::make_unique<Conn>();
        c->stream.expires_at(deadline);
        beast::error_code ec = Run(*c, [&](auto handler) { c->stream.async_connect(endpoint, std::move(handler)); });
        if (ec) return base::Fail(fail(methodName, path, CauseText(ec, timeout)));
      }
      Reply reply;
      bool replyStarted = false, keep = false, tooLarge = false;
      beast::error_code ec = exchange(*c, req, limit, deadline, reply, replyStarted, keep, tooLarge);
      if (ec) {
        // A kept-alive connection that the agent closed meanwhile fails
        // before any reply byte; one more try on a fresh connection.
        if (reused && !replyStarted && ec != beast::error::timeout) continue;
        return base::Fail(fail(methodName, path, CauseText(ec, timeout)));
      }
      if (tooLarge) return base::Fail(fail(methodName, path, fmt::format("reply body larger than {} bytes", limit.bytes)));
      if (keep) putIdle(std::move(c));
      return reply;
    }
    return base::Fail(fail(methodName, path, "connection closed before the reply was complete"));
  }

  base::Result<std::vector<PrinterInfo>> getList(const std::string& path, bool lenient) {
    auto reply = request(http::verb::get, path, nullptr, {kListBodyBytes, false});
    if (!reply) return base::Fail(reply.error());
    auto list = DecodePrinterList(reply->body);
    if (!list) {
      if (lenient) return std::vector<PrinterInfo>{};
      return base::Fail(fail("GET", path, "reply is not a printer list: " + list.error().message()));
    }
    return list;
  }
};

AgentClient::AgentClient(std::string host, int port, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->timeout = timeout;
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->host, ec);
  if (!ec) {
    impl_->endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    impl_->endpointOK = true;
  }
}

AgentClient::~AgentClient() = default;

std::string AgentClient::URL(std::string_view path) const {
  return fmt::format("http://{}:{}{}", impl_->host, impl_->port, path);
}

void AgentClient::SetGuard(std::function<base::Status()> guard) { impl_->guard = std::move(guard); }

base::Status AgentClient::Guard() { return impl_->guard ? impl_->guard() : base::Status{}; }

bool AgentClient::ServiceUp() {
  auto reply = impl_->request(http::verb::get, "/ping", nullptr, {kPingBodyBytes, true});
  return reply && reply->status == 200;
}

base::Result<std::vector<PrinterInfo>> AgentClient::FetchPrinters() { return impl_->getList("/printers/v2", false); }

base::Result<std::vector<PrinterInfo>> AgentClient::Rediscover() { return impl_->getList("/discover", true); }

base::Status AgentClient::PostJSON(const std::string& path, const std::string& body) {
  auto reply = impl_->request(http::verb::post, path, &body, {kErrorBodyBytes, true});
  if (!reply) return base::Fail(reply.error());
  if (reply->status == 200) return {};
  std::string text(base::TrimSpace(reply->body));
  if (text.empty()) text = reply->statusLine;
  return base::Fail(std::move(text));
}

base::Status AgentClient::TestPrint(const std::string& printer) {
  return PostJSON("/test-print", PrinterBody("printer", printer));
}

base::Status AgentClient::SetDefaultPrinter(const std::string& printer) {
  return PostJSON("/config", PrinterBody("default_printer", printer));
}

}  // namespace tray
