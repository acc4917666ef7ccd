#include <gtest/gtest.h>

#include <string>

#include "fake_printing.h"
#include "internal/config/config.h"
#include "internal/server/routes.h"

namespace {

// The test page's optional body: absent, it leaves the printer to the query;
// sent, it must decode like any other route's body. The pinned printer's
// address is not one the agent may print to, so a request that gets as far
// as resolving it is answered with the resolver's text and prints nothing.
TEST(TestPrintHandler, BodyIsOptionalButMustDecodeWhenSent) {
  config::Config settings = config::Default();
  settings.NetworkPrinters = {{"Garage", {"printer.example", ""}}};
  const std::string resolved = "pinned printer \"Garage\" has an invalid or non-private address \"printer.example\"\n";
  struct Case {
    const char* method;
    std::string body;
    std::string want;  // reply text; a prefix when it ends in '*'
  } cases[] = {
      {"POST", "", resolved},
      {"POST", " \r\n", resolved},
      {"POST", "null", resolved},
      {"POST", "{}", resolved},
      {"GET", "not json", resolved},  // only a POST's body is read
      {"POST", "not json", "invalid JSON at offset *"},
      {"POST", "printer=Kitchen", "invalid JSON at offset *"},
      {"POST", R"({"printer": 5})", "json: field \"printer\" must be a string, not number\n"},
      {"POST", R"({"width_mm": "60"})", "json: field \"width_mm\" must be a number, not string\n"},
      {"POST", R"({"dither": "sierra"})",
       "unknown dither \"sierra\": use threshold, floyd-steinberg, atkinson or bayer\n"},
  };
  for (const auto& c : cases) {
    server::Request req;
    req.method = c.method;
    req.path = "/test-print";
    req.rawQuery = "printer=Garage";
    req.body = c.body;
    server::Response res;
    fake::Printing printing;
    server::handleTestPrint(req, res, settings, printing);
    EXPECT_TRUE(printing.jobs.empty()) << c.method << " " << c.body;
    EXPECT_EQ(res.status, 400) << c.method << " " << c.body;
    if (c.want.back() == '*')
      EXPECT_EQ(res.body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.body;
    else
      EXPECT_EQ(res.body, c.want) << c.method << " " << c.body;
  }
}

}  // namespace
