#include <gtest/gtest.h>

#include "fake_printing.h"
#include "internal/server/http.h"
#include "internal/server/server.h"

namespace {

TEST(OriginAllowed, Table) {
  using List = std::optional<std::vector<std::string>>;
  List none = std::vector<std::string>{};
  List local = std::vector<std::string>{"http://localhost:3000", "null"};
  List slash = std::vector<std::string>{"http://localhost:3000/"};
  List odd = std::vector<std::string>{"https://evil.example\\@tovrin.example"};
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
      // The authority by the URL rules: what a browser would read as another
      // host is no URL at all, so only the listed origins could match it.
      {"https://evil.example\\@tovrin.example", none, false},
      {"https://evil.example\\@tovrin.example", odd, true},
      {"https://a@b@tovrin.example", none, false},
      {"https://us%65r:pa%2Fss@tovrin.example", none, true},  // escapes and ":" in user information
      {"https://us%6@tovrin.example", none, false},            // a broken escape
      {"https://user name@tovrin.example", none, false},
      {"https://shop%2Etovrin.example", none, false},          // a host is compared as written
      {"https://tovrin.example%", none, false},
      {"https://evil.example\\.tovrin.example", none, false},
      {"https://[::1]:8443", none, false},                    // a valid IPv6 host, not trusted
      {"https://[evil.example]", none, false},                // brackets hold IPv6 only
      {"https://[::1]x", none, false},
      {"", none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::originAllowed(c.origin, c.allowed), c.want) << c.origin;
  EXPECT_FALSE(server::originAllowed("http://localhost:3000", std::nullopt));
}

TEST(HostAllowed, LoopbackNamesOnly) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:9100", "localhost", "LocalHost:9100", "[::1]", "[::1]:9100"})
    EXPECT_TRUE(server::hostAllowed(ok)) << ok;
  for (const char* bad : {"evil.example", "evil.example:9100", "127.0.0.1.evil.example", "localhost.evil.example",
                          "192.168.1.5:9100", "[::2]:9100", "127.0.0.1:x", "", "[::1]x", "::1",
                          "[127.0.0.1]:9100", "127.0.0.1:9100:9100"})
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

TEST(Escape, PathQueryAndHTML) {
  using namespace std::string_literals;
  EXPECT_EQ(server::EscapePath("/a b/\r\n%\"<>\\?#\xff\x00/~!$&'()*+,;=:@"s),
            std::string("/a%20b/%0D%0A%25%22%3C%3E%5C%3F%23%FF%00/~!$&'()*+,;=:@"));
  EXPECT_EQ(server::EscapeQuery("a=%41&b=%zz&c=\"<x>\"&d=%4"), "a=%41&b=%25zz&c=%22%3Cx%3E%22&d=%254");
  EXPECT_EQ(server::EscapeQuery("x=/?:@\xc3\xa9"), "x=/?:@%C3%A9");
  EXPECT_EQ(server::EscapeHTML("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
}

TEST(SplitTarget, OriginAndAbsoluteForm) {
  struct Case {
    const char* target;
    bool absolute;
    const char* authority;
    const char* path;
    const char* query;
  } cases[] = {
      {"/ping", false, "", "/ping", ""},
      {"/print?printer=K&x=1", false, "", "/print", "printer=K&x=1"},
      {"http://127.0.0.1:9100/ping", true, "127.0.0.1:9100", "/ping", ""},
      {"HTTP://localhost:9100/a/../b?q=1", true, "localhost:9100", "/a/../b", "q=1"},
      {"http://127.0.0.1:9100", true, "127.0.0.1:9100", "/", ""},
      {"http://127.0.0.1:9100?q", true, "127.0.0.1:9100", "/", "q"},
      {"http://evil.example/ping", true, "evil.example", "/ping", ""},
      {"/http://x/y", false, "", "/http://x/y", ""},
      {"1http://x/y", false, "", "1http://x/y", ""},
  };
  for (const auto& c : cases) {
    auto t = server::SplitTarget(c.target);
    EXPECT_EQ(t.absoluteForm, c.absolute) << c.target;
    EXPECT_EQ(t.authority, c.authority) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(ScanHeaderLines, CompleteLinesOnly) {
  auto got = server::ScanHeaderLines(
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin:  https://shop.tovrin.example \r\nbroken\r\nX-Fill: aaa");
  server::HeaderList want = {{"Host", "127.0.0.1"}, {"Origin", "https://shop.tovrin.example"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(server::ScanHeaderLines("GET / HTTP/1.1").empty());
  // The parser may have consumed the request line already; one with a colon
  // in its target is still no header line.
  got = server::ScanHeaderLines("GET http://a:1/ HTTP/1.1\r\nOrigin: null\r\n");
  want = {{"Origin", "null"}};
  EXPECT_EQ(got, want);
  got = server::ScanHeaderLines("Origin: null\r\nX: y\r\n\r\nZ: after the header\r\n");
  want = {{"Origin", "null"}, {"X", "y"}};
  EXPECT_EQ(got, want);
}

// A redirect writes the cleaned path back in URL form: nothing the request
// decoded from its path can end the Location header or become markup.
TEST(Frame, RedirectEscapesTheCleanedPath) {
  auto handler = server::Handler(std::make_shared<fake::Printing>());
  struct Case {
    std::string path;
    std::string query;
    std::string location;
  } cases[] = {
      {"/a/../x\r\nSet-Cookie: a=b", "", "/x%0D%0ASet-Cookie:%20a=b"},
      {"/a/../\"><script>alert(1)</script>", "", "/%22%3E%3Cscript%3Ealert(1)%3C/script%3E"},
      {"/./\\evil.example/", "", "/%5Cevil.example/"},
      {"//evil.example/a/..", "", "/evil.example"},
      {std::string("/./n\0ul\xfe\xff", 9), "", "/n%00ul%FE%FF"},
      {"/./ping", "q=\"<b>\"&x=%41", "/ping?q=%22%3Cb%3E%22&x=%41"},
  };
  for (const auto& c : cases) {
    server::Request req;
    req.method = "GET";
    req.path = c.path;
    req.target = c.path;
    req.rawQuery = c.query;
    server::Response res;
    handler(req, res);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.Header("Location"), c.location) << c.path;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.body, "<a href=\"" + server::EscapeHTML(c.location) + "\">Moved Permanently</a>.\n\n") << c.path;
    EXPECT_EQ(res.body.find_first_of("\r\n<>\"", 9), res.body.find("\">Moved") ) << c.path;
  }
}

// Browsers send no Origin with a page's cross-site <img> or <script> GETs;
// Sec-Fetch-Site tells those apart from programs and typed addresses.
TEST(Frame, RequestsWithoutOriginByFetchSite) {
  auto handler = server::Handler(std::make_shared<fake::Printing>());
  struct Case {
    const char* site;
    int status;
  } cases[] = {{nullptr, 200}, {"none", 200}, {"same-origin", 200}, {"cross-site", 403}, {"same-site", 403},
               {"Cross-Site", 403}};
  for (const auto& c : cases) {
    for (const char* path : {"/ping", "/test-print", "/nope"}) {
      server::Request req;
      req.method = "GET";
      req.target = req.path = path;
      req.headers = {{"Host", "127.0.0.1:9100"}};
      if (c.site) req.headers.emplace_back("Sec-Fetch-Site", c.site);
      if (c.status == 200 && std::string(path) != "/ping") continue;  // would print or answer 404
      server::Response res;
      handler(req, res);
      EXPECT_EQ(res.status, c.status) << (c.site ? c.site : "(none)") << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(res.body, "origin not allowed\n");
        EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Methods"));
      }
    }
  }
  // With an Origin, the origin policy decides as always.
  server::Request req;
  req.method = "GET";
  req.target = req.path = "/ping";
  req.headers = {{"Origin", "https://shop.tovrin.example"}, {"Sec-Fetch-Site", "cross-site"}};
  server::Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), "https://shop.tovrin.example");
}

// The frame, driven without a network: host check, CORS, preflight, 404.
TEST(Frame, HostOriginPreflightAndNotFound) {
  auto handler = server::Handler(std::make_shared<fake::Printing>());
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
