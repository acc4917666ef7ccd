// The HTTP server in process, on an ephemeral loopback port, with a plain
// socket as the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/server/http_server.h"

namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Read until the peer closes or nothing arrives for `quiet`.
  std::string Read(std::chrono::milliseconds quiet = 2000ms) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      if (stopAfterReply_ && out.find("\r\n\r\n") != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t head = out.find("\r\n\r\n") + 4;
        if (cl != std::string::npos && out.size() >= head + std::stoul(out.substr(cl + 16))) break;
      }
    }
    return out;
  }
  std::string Reply() {
    stopAfterReply_ = true;
    return Read();
  }
  bool closed() const { return closed_; }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  bool closed_ = false;
  bool stopAfterReply_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(server::HandlerFunc handler, server::Limits limits = {}) {
    srv_ = std::make_unique<server::HttpServer>("127.0.0.1:0", std::move(handler), limits);
    ASSERT_TRUE(srv_->Listen());
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  void TearDown() override {
    if (srv_) {
      srv_->Shutdown(2000ms);
      auto s = serving_.get();
      EXPECT_EQ(s.error().message(), server::HttpServer::kErrServerClosed);
    }
  }
  int port() { return srv_->Port(); }

  std::unique_ptr<server::HttpServer> srv_;
  std::future<base::Status> serving_;
};

server::HandlerFunc echo() {
  return [](const server::Request& req, server::Response& res) {
    res.body = req.method + " " + req.path + " " + std::to_string(req.body.size());
  };
}

TEST_F(ServerTest, SlowHandlerDoesNotDelayOthers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([released](const server::Request& req, server::Response& res) {
    if (req.path == "/slow") released.wait();
    res.body = req.path;
  });
  Client slow(port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Client fast(port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = fast.Reply();
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("/fast")) << reply;
  release.set_value();
  EXPECT_TRUE(slow.Reply().ends_with("/slow"));
}

TEST_F(ServerTest, KeepAliveHeadAndContinue) {
  Start(echo());
  Client c(port());
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(c.Reply().ends_with("POST /a 3"));
  c.Send("HEAD /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.Read(500ms);
  EXPECT_NE(head.find("Content-Length: 9"), std::string::npos) << "[" << head << "]";
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  c.Send("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(c.Read(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hi");
  EXPECT_TRUE(c.Reply().ends_with("POST /c 2"));
  c.Send("GET /d HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.Read().find("400 Bad Request"), std::string::npos);
}

TEST_F(ServerTest, LimitsAnswerWithErrorReplies) {
  server::Limits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 1000;
  Start(echo(), limits);
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "413", "request body too large (limit 1000 bytes)\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'a') + "\r\n200\r\n" +
           std::string(512, 'b') + "\r\n0\r\n\r\n",
       "413", "request body too large (limit 1000 bytes)\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(2000, 'c') + "\r\n\r\n", "431",
       "request header fields too large (limit 1 KiB)\n"},
  };
  for (const auto& tc : cases) {
    Client c(port());
    c.Send(tc.request);
    std::string reply = c.Read();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + tc.status)) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_TRUE(reply.ends_with(tc.body)) << reply;
    EXPECT_TRUE(c.closed());
  }
  Client ok(port());
  ok.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3E8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(ok.Reply().ends_with("POST / 1000"));
}

TEST_F(ServerTest, HeaderDeadlineAlsoForIdleKeepAlive) {
  server::Limits limits;
  limits.readHeaderTimeout = 300ms;
  Start(echo(), limits);
  Client partial(port());
  partial.Send("GET / HTTP/1.1\r\nHost:");
  partial.Read(3000ms);
  EXPECT_TRUE(partial.closed());

  Client idle(port());
  idle.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(idle.Reply().ends_with("GET /x 0"));
  idle.Read(3000ms);
  EXPECT_TRUE(idle.closed());
}

TEST_F(ServerTest, ClientHangUpEndsTheRequestContext) {
  std::promise<bool> cancelled;
  Start([&cancelled](const server::Request& req, server::Response&) {
    cancelled.set_value(req.context->WaitFor(5s));
  });
  {
    Client c(port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(ServerShutdown, DrainsRequestsInFlightAndRefusesNewOnes) {
  auto srv = std::make_unique<server::HttpServer>(
      "127.0.0.1:0",
      [](const server::Request&, server::Response& res) {
        std::this_thread::sleep_for(500ms);
        res.body = "done";
      },
      server::Limits{});
  ASSERT_TRUE(srv->Listen());
  auto serving = std::async(std::launch::async, [&] { return srv->Serve(); });
  Client busy(srv->Port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Client idle(srv->Port());
  std::this_thread::sleep_for(100ms);
  auto reply = std::async(std::launch::async, [&] { return busy.Reply(); });
  EXPECT_TRUE(srv->Shutdown(5s));
  EXPECT_TRUE(reply.get().ends_with("done"));
  EXPECT_NE(reply.valid(), true);
  idle.Read(1000ms);
  EXPECT_TRUE(idle.closed());
  EXPECT_FALSE(serving.get());

  // A request that outlives the limit: Shutdown gives up after the limit.
  auto stuck = std::make_unique<server::HttpServer>(
      "127.0.0.1:0", [](const server::Request&, server::Response&) { std::this_thread::sleep_for(1500ms); },
      server::Limits{});
  ASSERT_TRUE(stuck->Listen());
  auto serving2 = std::async(std::launch::async, [&] { return stuck->Serve(); });
  Client c(stuck->Port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stuck->Shutdown(200ms));
  serving2.get();
  std::this_thread::sleep_for(1500ms);  // let the handler thread finish before its server goes
}

// Past the pool's cap a request waits for a thread, and past the queue it is
// refused at once; no handler ever runs on the I/O thread.
TEST(ServerBusy, PastTheWorkerCapRequestsWaitAndPastTheQueueAreRefused) {
  server::Limits limits;
  limits.maxWorkers = 1;
  limits.maxQueued = 1;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<std::thread::id> ioThread;
  std::atomic<bool> onIoThread{false};
  auto srv = std::make_unique<server::HttpServer>(
      "127.0.0.1:0",
      [&, released](const server::Request& req, server::Response& res) {
        if (std::this_thread::get_id() == ioThread.load()) onIoThread = true;
        if (req.path == "/slow") {
          entered.set_value();
          released.wait();
        }
        res.body = req.path;
      },
      limits);
  srv->SetRefusalHeaders([](const server::Request&, server::Response& res) { res.Set("X-Refusal", "yes"); });
  ASSERT_TRUE(srv->Listen());
  auto serving = std::async(std::launch::async, [&] {
    ioThread = std::this_thread::get_id();
    return srv->Serve();
  });

  Client slow(srv->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  Client queued(srv->Port());
  queued.Send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // read and queued before the next one arrives
  Client refused(srv->Port());
  refused.Send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string busy = refused.Reply();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_NE(busy.find("Retry-After: 5\r\n"), std::string::npos) << busy;
  EXPECT_NE(busy.find("X-Refusal: yes\r\n"), std::string::npos) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\nbusy: too many requests at once; try again\n")) << busy;
  EXPECT_EQ(queued.Read(300ms), "");

  release.set_value();
  EXPECT_TRUE(slow.Reply().ends_with("/slow"));
  EXPECT_TRUE(queued.Reply().ends_with("/queued"));
  // The refused request was read whole: its connection goes on.
  refused.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.Reply().ends_with("/again"));
  EXPECT_FALSE(onIoThread);
  EXPECT_TRUE(srv->Shutdown(5s));
  serving.get();
}

TEST(ServerListen, BindErrorNamesTheAddress) {
  server::HttpServer first("127.0.0.1:0", echo(), {});
  ASSERT_TRUE(first.Listen());
  std::string address = "127.0.0.1:" + std::to_string(first.Port());
  server::HttpServer second(address, echo(), {});
  auto s = second.Listen();
  ASSERT_FALSE(s);
  // The holder is this very process: named with its id, after the old text.
  std::string comm = base::ReadFile("/proc/self/comm").value_or("");
  if (comm.ends_with('\n')) comm.pop_back();
  EXPECT_EQ(s.error().message(), "listen tcp " + address + ": bind: address already in use (held by " + comm +
                                     " (pid " + std::to_string(::getpid()) + "))");
}

}  // namespace
