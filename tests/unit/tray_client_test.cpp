// The tray's agent client against an in-process HTTP stand-in.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/tray/agent_client.h"
#include "tests/unit/tray_fakes.h"

namespace {

using namespace std::chrono_literals;
using tray::AgentClient;
using tray::PrinterInfo;
using tray_test::AgentStub;

// A port that nothing listens on.
int ClosedPort() {
  AgentStub stub;
  int port = stub.Port();
  stub.Stop();
  return port;
}

TEST(TrayClient, ServiceUpOnlyFor200) {
  AgentStub stub;
  AgentClient client("127.0.0.1", stub.Port(), 300ms);
  struct Case {
    int status;
    std::chrono::milliseconds delay;
    bool up;
  };
  for (Case c : {Case{200, 0ms, true}, Case{403, 0ms, false}, Case{500, 0ms, false}, Case{204, 0ms, false},
                 Case{200, 600ms, false}}) {
    stub.Set("/ping", {c.status, "{}", c.delay});
    EXPECT_EQ(client.ServiceUp(), c.up) << c.status << " after " << c.delay.count() << " ms";
  }
  AgentClient nobody("127.0.0.1", ClosedPort(), 300ms);
  EXPECT_FALSE(nobody.ServiceUp());
}

TEST(TrayClient, RequestsCarryNoOriginAndExactBodies) {
  AgentStub stub;
  stub.Set("/test-print", {200, "{\"ok\":true}"});
  stub.Set("/config", {200, "{}"});
  AgentClient client("127.0.0.1", stub.Port());
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"Label \"A\"", R"({"printer":"Label \"A\""})"},
      {"back\\slash", R"({"printer":"back\\slash"})"},
      {"Étiquettes Zürich 東京", "{\"printer\":\"Étiquettes Zürich 東京\"}"},
      {"a\nb\rc\td", R"({"printer":"a\nb\rc\td"})"},
      {std::string("x\x01y\x7fz"), R"({"printer":"x\u0001y\u007fz"})"},
      {"<&> 'q'", R"({"printer":"<&> 'q'"})"},
      {"", R"({"printer":""})"},
  };
  for (const Case& c : cases) ASSERT_TRUE(client.TestPrint(c.name)) << c.name;
  ASSERT_TRUE(client.SetDefaultPrinter("Zebra \"GK420\""));

  auto seen = stub.Seen();
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/test-print");
    EXPECT_EQ(seen[i].contentType, "application/json");
    EXPECT_FALSE(seen[i].hasOrigin);
    EXPECT_EQ(seen[i].body, cases[i].body);
  }
  EXPECT_EQ(seen.back().path, "/config");
  EXPECT_EQ(seen.back().body, R"({"default_printer":"Zebra \"GK420\""})");
}

TEST(TrayClient, PostErrorTexts) {
  AgentStub stub;
  AgentClient client("127.0.0.1", stub.Port());
  const std::string notFound = "printer \"Lbl\" not found — installed printers: [A B]";
  struct Case {
    int status;
    std::string body, want;
  };
  const Case cases[] = {
      {404, notFound + "\n", notFound},
      {500, "", "500 Internal Server Error"},
      {503, " \r\n\t ", "503 Service Unavailable"},
      // Only the first 2048 bytes are read, then trimmed.
      {400, "\n  " + std::string(3000, 'x'), std::string(2045, 'x')},
      {400, std::string(2046, 'y') + "   tail", std::string(2046, 'y')},
  };
  for (const Case& c : cases) {
    stub.Set("/test-print", {c.status, c.body});
    auto s = client.TestPrint("Lbl");
    ASSERT_FALSE(s) << c.status;
    EXPECT_EQ(s.error().message(), c.want) << c.status;
  }
  // A 200 is success whatever its body says.
  stub.Set("/test-print", {200, std::string(5000, 'z')});
  EXPECT_TRUE(client.TestPrint("Lbl"));
  EXPECT_TRUE(client.ServiceUp());  // the connection after a body left unread is fine
}

TEST(TrayClient, PrinterListsDecodeLeniently) {
  AgentStub stub;
  AgentClient client("127.0.0.1", stub.Port());
  const std::string list =
      R"([{"NAME":"Zebra","Kind":"windows","port":"USB001","status":"ready","DEFAULT":true,"driver":"x","mac":"y"},)"
      R"({"name":"Net","kind":"network","address":"10.0.0.5:9100","extra":{"a":[1]},"State":"paper out","language":"zpl"}])";
  const std::vector<PrinterInfo> want = {{"Zebra", "windows", "USB001", "ready", true, ""},
                                         {"Net", "network", "", "", false, "10.0.0.5:9100", "paper out", "zpl"}};
  struct Case {
    int status;
    std::string body;
    bool listOK;  // /printers/v2 succeeds
    size_t count;
  };
  const Case cases[] = {
      {200, list, true, 2},
      {500, list + "\n", true, 2},  // decoded whatever the status
      {200, "null", true, 0},
      {200, "[]", true, 0},
      {200, "not json", false, 0},
      {200, "{\"name\":\"x\"}", false, 0},
      {200, "[{\"name\":", false, 0},
      {200, "", false, 0},
      {200, "[{\"name\":5}]", false, 0},
  };
  for (const Case& c : cases) {
    stub.Set("/printers/v2", {c.status, c.body});
    stub.Set("/discover", {c.status, c.body});
    auto fetched = client.FetchPrinters();
    auto found = client.Rediscover();
    ASSERT_TRUE(found) << c.body;  // a body that isn't a list is an empty scan result
    EXPECT_EQ(found->size(), c.count) << c.body;
    ASSERT_EQ(fetched.has_value(), c.listOK) << c.body;
    if (c.listOK) {
      EXPECT_EQ(fetched->size(), c.count);
      if (c.count == 2) {
        EXPECT_EQ(*fetched, want);
      }
    } else {
      EXPECT_TRUE(fetched.error().message().starts_with("GET " + client.URL("/printers/v2") + ": reply is not a printer list: "))
          << fetched.error().message();
    }
  }
}

TEST(TrayClient, FailuresNameTheRequest) {
  AgentClient nobody("127.0.0.1", ClosedPort(), 2000ms);
  auto list = nobody.FetchPrinters();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "GET " + nobody.URL("/printers/v2") + ": connection refused");
  auto scan = nobody.Rediscover();
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "GET " + nobody.URL("/discover") + ": connection refused");
  auto post = nobody.SetDefaultPrinter("A");
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(), "POST " + nobody.URL("/config") + ": connection refused");

  // A test print that the agent finishes too late is a failure.
  AgentStub stub;
  stub.Set("/test-print", {200, "{}", 800ms});
  stub.Set("/printers/v2", {200, "[]", 800ms});
  AgentClient client("127.0.0.1", stub.Port(), 250ms);
  auto start = std::chrono::steady_clock::now();
  auto slow = client.TestPrint("A");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "POST " + client.URL("/test-print") + ": no complete reply within 250 ms");
  auto slowList = client.FetchPrinters();
  ASSERT_FALSE(slowList);
  EXPECT_EQ(slowList.error().message(), "GET " + client.URL("/printers/v2") + ": no complete reply within 250 ms");
}

TEST(TrayClient, ManyThreadsShareTheClient) {
  AgentStub stub;
  stub.Set("/printers/v2", {200, R"([{"name":"A"},{"name":"B"}])"});
  stub.Set("/config", {200, "{}"});
  AgentClient client("127.0.0.1", stub.Port());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto list = client.FetchPrinters();
        if (!list || list->size() != 2) ++failures;
        if (!client.SetDefaultPrinter("P" + std::to_string(t))) ++failures;
        if (!client.ServiceUp()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stub.Count("/config"), 90u);
}

// An agent that closes a kept-alive connection as the next request arrives:
// the client tries once more on a fresh connection.
TEST(TrayClient, StaleKeptAliveConnectionIsRetriedOnce) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::atomic<int> connections{0}, requests{0};
  const std::string body = R"([{"name":"A"}])";
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  std::thread server([&] {
    // First connection: one reply, then it drops the second request unanswered.
    tcp::socket first(ioc);
    acceptor.accept(first);
    ++connections;
    asio::streambuf in;
    boost::system::error_code ec;
    asio::read_until(first, in, "\r\n\r\n", ec);
    ++requests;
    asio::write(first, asio::buffer(reply), ec);
    in.consume(in.size());
    asio::read_until(first, in, "\r\n\r\n", ec);
    ++requests;
    first.close();
    // Second connection: answered.
    tcp::socket second(ioc);
    acceptor.accept(second);
    ++connections;
    asio::streambuf in2;
    asio::read_until(second, in2, "\r\n\r\n", ec);
    ++requests;
    asio::write(second, asio::buffer(reply), ec);
    asio::read_until(second, in2, "\r\n\r\n\r\n", ec);  // until the client goes
  });
  base::Result<std::vector<PrinterInfo>> one, two;
  {
    AgentClient client("127.0.0.1", port, 3000ms);
    one = client.FetchPrinters();
    two = client.FetchPrinters();
  }
  server.join();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->at(0).Name, "A");
  EXPECT_EQ(connections.load(), 2);
  EXPECT_EQ(requests.load(), 3);
}

}  // namespace
