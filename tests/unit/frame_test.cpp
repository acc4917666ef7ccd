#include <gtest/gtest.h>

#include "internal/server/server.h"

namespace {

TEST(OriginAllowed, Table) {
  using List = std::optional<std::vector<std::string>>;
  List none = std::vector<std::string>{};
  List local = std::vector<std::string>{"http://localhost:3000", "null"};
  List slash = std::vector<std::string>{"http://localhost:3000/"};
  struct Case {
    const char* origin;
    const List& allowed;
    bool want;
  } cases[] = {
      {"https://tovrin.example", none, true},
      {"https://shop.tovrin.example", none, true},
      {"https://a.b.c.tovrin.example", none, true},
      {"https://shop.tovrin.example:8443", none, true},
      {"https://partner-pos.example", none, true},
      {"HTTPS://shop.tovrin.example", none, true},        // the scheme's case does not matter
      {"https://user@tovrin.example", none, true},        // userinfo is not part of the host
      {"https://eviltovrin.example", none, false},        // suffix without the dot
      {"https://tovrin.example.attacker.test", none, false},  // labels after the domain
      {"http://tovrin.example", none, false},             // plain HTTP
      {"https://SHOP.TOVRIN.EXAMPLE", none, false},       // host compared byte for byte
      {"null", none, false},
      {"null", local, true},
      {"http://localhost:3000", local, true},
      {"HTTP://LOCALHOST:3000", local, true},             // the list ignores case
      {"http://localhost:3000", slash, false},            // a trailing slash in the list is another origin
      {"http://localhost:3001", local, false},
      {"https://tovrin.example:abc", none, false},        // unparsable port
      {"https://[::1", none, false},                      // unparsable host
      {"https://tovrin.example\x01", none, false},
      {"", none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::originAllowed(c.origin, c.allowed), c.want) << c.origin;
  EXPECT_FALSE(server::originAllowed("http://localhost:3000", std::nullopt));
}

TEST(HostAllowed, LoopbackNamesOnly) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:9100", "localhost", "LocalHost:9100", "[::1]", "[::1]:9100"})
    EXPECT_TRUE(server::hostAllowed(ok)) << ok;
  for (const char* bad : {"evil.example", "evil.example:9100", "127.0.0.1.evil.example", "localhost.evil.example",
                          "192.168.1.5:9100", "[::2]:9100", "127.0.0.1:x", "", "[::1]x"})
    EXPECT_FALSE(server::hostAllowed(bad)) << bad;
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/ping", "/ping"},       {"", "/"},           {"ping", "/ping"},   {"//ping", "/ping"},
      {"/a/../ping", "/ping"},  {"/./ping", "/ping"}, {"/printers/", "/printers/"}, {"/../..", "/"},
      {"/a//b/", "/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::cleanPath(c.in), c.want) << c.in;
}

// The frame, driven without a network: host check, CORS, preflight, 404.
TEST(Frame, HostOriginPreflightAndNotFound) {
  auto handler = server::Handler();
  auto call = [&](std::string method, std::string path, server::HeaderList headers) {
    server::Request req;
    req.method = method;
    req.target = req.path = path;
    req.headers = std::move(headers);
    server::Response res;
    handler(req, res);
    return res;
  };
  auto res = call("GET", "/ping", {{"Host", "evil.example"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "host not allowed\n");
  EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Methods"));

  res = call("OPTIONS", "/nope", {{"Host", "127.0.0.1:9100"}, {"Origin", "https://shop.tovrin.example"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "https://shop.tovrin.example");
  EXPECT_EQ(res.Header("Access-Control-Allow-Private-Network"), "true");

  res = call("OPTIONS", "/", {{"Origin", "https://eviltovrin.example"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "origin not allowed\n");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Methods"));

  res = call("GET", "/printers/", {});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");

  res = call("GET", "/a/../version", {});
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/version");

  server::SetReportedVersion("9.9.9");
  res = call("POST", "/version", {});
  EXPECT_EQ(res.body, "9.9.9");
  EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
}

}  // namespace
