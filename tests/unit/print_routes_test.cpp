// The print routes and the printer lists against a fake printing layer:
// each row is one request and what it must come to, the reply and the jobs
// that reached the printers (none, for every request that fails before
// printing).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_printing.h"
#include "internal/config/config.h"
#include "internal/server/routes.h"

namespace fake {

// gtest uses this to print a Job in failure messages: the requested name, the kind and the
// resolved label, then the raw bytes, or the images with their size, dither, language and dpi.
void PrintTo(const Job& j, std::ostream* os) {
  *os << "{" << j.requested << " -> " << printer::KindName(j.kind) << " " << j.label;
  if (!j.raw.empty()) *os << " raw " << ::testing::PrintToString(j.raw);
  for (const auto& file : j.images) *os << " image " << ::testing::PrintToString(file);
  if (!j.images.empty())
    *os << " " << j.image.widthMM << "x" << j.image.heightMM << " dither " << static_cast<int>(j.image.dither)
        << " language " << j.image.language << " dpi " << j.image.dpi;
  *os << "}";
}

}  // namespace fake

namespace {

using printer::Kind;
using printing::Dither;

// Kitchen's pinned address. It is also the label its jobs are opened under.
constexpr const char* kKitchen = "192.168.1.60:9100";
const std::string kNotFound = "404 page not found\n";
// The message lists the installed printers by name.
const std::string kNoSuchPrinter = "printer \"Nope\" not found \u2014 installed printers: Label, Office Laser\n";
// Garage is pinned to a host name, which is not a private address, so every route refuses it.
const std::string kBadPin = "pinned printer \"Garage\" has an invalid or non-private address \"printer.example\"\n";

// An installed printer whose port is "CUPS:" plus its name.
printer::Printer installed(std::string name, bool isDefault) {
  printer::Printer p;
  p.Name = name;
  p.Port = "CUPS:" + name;
  p.Status = "ready";
  p.Default = isDefault;
  return p;
}

// A network printer as discovery reports it, named after its address.
printer::Printer discovered(std::string address) {
  printer::Printer p;
  p.Name = "Receipt (" + address + ")";
  p.Kind = Kind::Network;
  p.Port = p.Address = address;
  p.Status = "ready";
  return p;
}

// What the system holds in every row: two installed printers ("Label" the
// default), two pinned ones (Kitchen's address private, Garage's not) and
// one printer that discovery finds.
struct World {
  // Shared so that the routes and the test see the same fake and its record of jobs.
  std::shared_ptr<fake::Printing> printing = std::make_shared<fake::Printing>();
  config::Config settings = config::Default();

  World() {
    printing->installed = std::vector<printer::Printer>{installed("Label", true), installed("Office Laser", false)};
    printing->defaultInstalled = "Label";
    printing->discovered = {discovered("10.0.0.22:9100")};
    // Discovery starts off, so the lists stay with installed and pinned printers until a test
    // turns it on.
    settings.EnableDiscovery = false;
    settings.NetworkPrinters = {{"Kitchen", {kKitchen, "02:00:00:00:00:60"}}, {"Garage", {"printer.example", ""}}};
  }

  // serve finds the route as the route table does and runs it with the
  // settings and the fake printing layer.
  server::Response serve(const std::string& method, const std::string& target, std::string body = "") {
    // The path is cut at the first '?', and what follows is the raw query. The first route whose
    // pattern equals the path, or is "/", handles the request. The "/" route therefore takes every
    // path not matched earlier and answers 404 itself for anything but a POST to "/". With no
    // route at all, res stays default.
    server::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = std::move(body);
    server::Response res;
    for (const auto& route : server::Routes()) {
      if (route.pattern == req.path || route.pattern == "/") {
        route.handler(req, res, settings, *printing);
        break;
      }
    }
    return res;
  }

  // fail makes every print on every printer fail with text.
  void fail(const std::string& text) {
    for (const char* label : {"Label", "Office Laser", kKitchen}) printing->failing[label] = base::Error(text);
  }
};

// The outcomes a row can ask of the printing layer.
enum class Outcome { Prints, PrinterFails, Busy, PageFails, Unavailable, Incomplete };

// A printer-reported state. Its text leads to 503 on every print route.
const std::string kOutOfPaper = "printer \"Kitchen\" is out of paper";
const std::string kRanOut = "printer \"Kitchen\" ran out of paper during the print; it may be incomplete";

// A wanted reply ending in '*' is matched as a prefix without the '*', for messages whose tail
// varies. Every error status must answer with plain UTF-8 text.
void expectReply(const server::Response& res, int status, const std::string& want, const std::string& row) {
  EXPECT_EQ(res.status, status) << row;
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(res.body.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << row;
  } else {
    EXPECT_EQ(res.body, want) << row;
  }
  if (status >= 400) {
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << row;
  }
}

fake::Job opened(std::string requested, Kind kind, std::string label) {
  fake::Job j;
  j.requested = std::move(requested);
  j.kind = kind;
  j.label = std::move(label);
  return j;
}

// The defaults, 50x25 mm with threshold dither, are the sizes and dither a request gets when it
// gives none or gives values that are not positive.
fake::Job labelJob(std::string requested, std::string label, std::vector<std::string> images, double w = 50,
                   double h = 25, Dither d = Dither::Threshold) {
  fake::Job j = opened(std::move(requested), Kind::Installed, std::move(label));
  j.images = std::move(images);
  j.image = {w, h, d};
  return j;
}

// The same as labelJob, but opened on Kitchen's address as a network printer.
fake::Job kitchenJob(std::vector<std::string> images, double w = 50, double h = 25, Dither d = Dither::Threshold) {
  fake::Job j = labelJob("Kitchen", kKitchen, std::move(images), w, h, d);
  j.kind = Kind::Network;
  return j;
}

// A raw job carries bytes and no images.
fake::Job rawJob(std::string requested, Kind kind, std::string label, std::string data) {
  fake::Job j = opened(std::move(requested), kind, std::move(label));
  j.raw = std::move(data);
  return j;
}

TEST(PrintRoutes, Table) {
  // "QUJD" and "REVG" are the base64 of "ABC" and "DEF": the fake prints
  // any bytes.
  // clang-format off
  struct Case {
    // Each row's method, target and body are sent once to a fresh World through serve.
    const char* method;
    const char* target;
    std::string body;
    Outcome outcome;
    int status;
    std::string reply;  // a prefix when it ends in '*'
    // The jobs the fake recorded. A failing print still records its job, because the failure comes
    // from printing. Requests refused before printing record none.
    std::vector<fake::Job> jobs;
  } cases[] = {
      // One image: the label size defaults side by side, the dither mode,
      // a data URL, each kind of printer text.
      {"POST", "/print-image", R"({"printer":"label","data":"QUJD"})", Outcome::Prints, 200, "OK",
       {labelJob("label", "Label", {"ABC"})}},
      {"POST", "/print-image", R"({"data":"data:image/png;base64,QUJD","width_mm":0,"height_mm":30})",
       Outcome::Prints, 200, "OK", {labelJob("", "Label", {"ABC"}, 50, 30)}},
      {"POST", "/print-image", R"({"PRINTER":"Kitchen","data":"QUJD","width_mm":-3,"dither":"atkinson"})",
       Outcome::Prints, 200, "OK", {kitchenJob({"ABC"}, 50, 25, Dither::Atkinson)}},
      {"POST", "/print-image", R"({"printer":" 10.1.2.3 ","data":"QUJD"})", Outcome::Prints, 200, "OK",
       {[] {
         // The requested name keeps its spaces. The label is trimmed and given port 9100, and the
         // job goes to a network printer.
         fake::Job j = labelJob(" 10.1.2.3 ", "10.1.2.3:9100", {"ABC"});
         j.kind = Kind::Network;
         return j;
       }()}},
      // A printer named by its address may be told its language and dpi
      // (in any case); bad ones are refused before anything prints.
      {"POST", "/print-image", R"({"printer":"10.1.2.3","data":"QUJD","language":"TSPL","dpi":300})", Outcome::Prints,
       200, "OK",
       {[] {
         // The language is stored in lower case, whatever case was sent. Both language and dpi
         // reach the image settings of the job.
         fake::Job j = labelJob("10.1.2.3", "10.1.2.3:9100", {"ABC"});
         j.kind = Kind::Network;
         j.image.language = "tspl";
         j.image.dpi = 300;
         return j;
       }()}},
      {"POST", "/print-image", R"({"printer":"10.1.2.3","data":"QUJD","language":"pdf"})", Outcome::Prints, 400,
       "language must be one of escpos, zpl, epl, tspl, cpcl\n", {}},
      {"POST", "/print-image", R"({"printer":"10.1.2.3","data":"QUJD","dpi":0})", Outcome::Prints, 400,
       "dpi must be from 100 to 1200\n", {}},
      {"POST", "/print-images-batch", R"({"printer":"10.1.2.3","images":["QUJD"],"dpi":2400})", Outcome::Prints, 400,
       "dpi must be from 100 to 1200\n", {}},
      {"POST", "/test-print", R"({"printer":"10.1.2.3","dpi":"300"})", Outcome::Prints, 400,
       "json: field \"dpi\" must be an integer, not string\n", {}},
      {"POST", "/print-image", R"({"printer":"Nope","data":"QUJD"})", Outcome::Prints, 400, kNoSuchPrinter, {}},
      {"POST", "/print-image", R"({"printer":"Garage","data":"QUJD"})", Outcome::Prints, 400, kBadPin, {}},
      {"POST", "/print-image", R"({"printer":"Nope","data":"QU!D"})", Outcome::Prints, 400,
       "invalid base64 image data: illegal base64 data at input byte *", {}},
      {"POST", "/print-image", R"({"data":""})", Outcome::Prints, 400, "invalid base64 image data: *", {}},
      {"POST", "/print-image", R"({"data":"QUJD","dither":"sierra"})", Outcome::Prints, 400,
       "unknown dither \"sierra\": use threshold, floyd-steinberg, atkinson or bayer\n", {}},
      {"POST", "/print-image", R"({"data":5})", Outcome::Prints, 400,
       "json: field \"data\" must be a string, not number\n", {}},
      {"POST", "/print-image", "", Outcome::Prints, 400, "EOF\n", {}},
      {"POST", "/print-image", R"({"data":"QUJD"})", Outcome::PrinterFails, 500, "printer on fire\n",
       {labelJob("", "Label", {"ABC"})}},
      {"POST", "/print-image", R"({"printer":"Kitchen","data":"QUJD"})", Outcome::Busy, 503,
       std::string(printing::kImagesBusy) + "\n", {kitchenJob({"ABC"})}},
      {"GET", "/print-image", R"({"data":"QUJD"})", Outcome::Prints, 404, kNotFound, {}},

      // A batch: all images in one job, in order; nothing printed unless
      // every image decodes.
      {"POST", "/print-images-batch", R"({"printer":"Kitchen","images":["QUJD","REVG"],"dither":"bayer"})",
       Outcome::Prints, 200, "OK", {kitchenJob({"ABC", "DEF"}, 50, 25, Dither::Bayer)}},
      {"POST", "/print-images-batch", R"({"images":["QUJD","data:,REVG"],"width_mm":62,"height_mm":29})",
       Outcome::Prints, 200, "OK", {labelJob("", "Label", {"ABC", "DEF"}, 62, 29)}},
      {"POST", "/print-images-batch", R"({"images":[]})", Outcome::Prints, 400, "no images provided\n", {}},
      {"POST", "/print-images-batch", R"({"images":null})", Outcome::Prints, 400, "no images provided\n", {}},
      {"POST", "/print-images-batch", R"({"printer":"Label"})", Outcome::Prints, 400, "no images provided\n", {}},
      {"POST", "/print-images-batch", R"({"images":["QUJD","QU!D"]})", Outcome::Prints, 400,
       "invalid image at index 1: illegal base64 data at input byte *", {}},
      {"POST", "/print-images-batch", R"({"images":["QUJD",""]})", Outcome::Prints, 400,
       "invalid image at index 1: *", {}},
      {"POST", "/print-images-batch", R"({"images":["QUJD"],"dither":"sierra"})", Outcome::Prints, 400,
       "unknown dither \"sierra\": use threshold, floyd-steinberg, atkinson or bayer\n", {}},
      {"POST", "/print-images-batch", R"({"images":"QUJD"})", Outcome::Prints, 400,
       "json: field \"images\" must be an array of strings, not string\n", {}},
      {"POST", "/print-images-batch", R"({"printer":"Nope","images":["QUJD"]})", Outcome::Prints, 400,
       kNoSuchPrinter, {}},
      {"POST", "/print-images-batch", R"({"images":["QUJD","REVG"]})", Outcome::PrinterFails, 500,
       "printer on fire\n", {labelJob("", "Label", {"ABC", "DEF"})}},
      {"POST", "/print-images-batch", R"({"images":["QUJD"]})", Outcome::Busy, 503,
       std::string(printing::kImagesBusy) + "\n", {labelJob("", "Label", {"ABC"})}},
      {"GET", "/print-images-batch", "", Outcome::Prints, 404, kNotFound, {}},

      // The test page: the printer from the body, the query, the settings
      // or the system's default; named by its label; through the image path.
      {"GET", "/test-print?printer=Kitchen", "", Outcome::Prints, 200, "OK",
       {kitchenJob({"test page: 192.168.1.60:9100 50x25"})}},
      {"POST", "/test-print?printer=Kitchen", R"({"printer":"office laser","width_mm":60,"dither":"bayer"})",
       Outcome::Prints, 200, "OK", {labelJob("office laser", "Office Laser", {"test page: Office Laser 60x25"}, 60, 25,
                                             Dither::Bayer)}},
      {"GET", "/test-print", "", Outcome::Prints, 200, "OK", {labelJob("", "Label", {"test page: Label 50x25"})}},
      {"GET", "/test-print?printer=Nope", "", Outcome::Prints, 400, kNoSuchPrinter, {}},
      {"GET", "/test-print", "", Outcome::PageFails, 500, "render test page: too large\n", {}},
      {"GET", "/test-print", "", Outcome::PrinterFails, 500, "printer on fire\n",
       {labelJob("", "Label", {"test page: Label 50x25"})}},
      {"GET", "/test-print?printer=Kitchen", "", Outcome::Busy, 503, std::string(printing::kImagesBusy) + "\n",
       {kitchenJob({"test page: 192.168.1.60:9100 50x25"})}},

      // Raw data by POST to "/" exactly.
      {"POST", "/", R"({"printer":"Kitchen","data":" 1b40  "})", Outcome::Prints, 200, "OK",
       {rawJob("Kitchen", Kind::Network, kKitchen, "\x1b\x40")}},
      {"POST", "/", R"({"data":"0A0d"})", Outcome::Prints, 200, "OK",
       {rawJob("", Kind::Installed, "Label", "\n\r")}},
      {"POST", "/", R"({"data":"1B4"})", Outcome::Prints, 400,
       "invalid hex data: encoding/hex: odd length hex string\n", {}},
      {"POST", "/", R"({"data":"1g"})", Outcome::Prints, 400,
       "invalid hex data: encoding/hex: invalid byte: U+0067 'g'\n", {}},
      {"POST", "/", R"({"data":"  "})", Outcome::Prints, 400, "invalid hex data: *", {}},
      {"POST", "/", R"({"data":"1B40"} {})", Outcome::Prints, 400, "invalid JSON*", {}},
      {"POST", "/", R"({"printer":"Nope","data":"1B40"})", Outcome::Prints, 400, kNoSuchPrinter, {}},
      {"POST", "/", R"({"printer":"Garage","data":"1B40"})", Outcome::Prints, 400, kBadPin, {}},
      {"POST", "/", R"({"data":"1B40"})", Outcome::PrinterFails, 500, "printer on fire\n",
       {rawJob("", Kind::Installed, "Label", "\x1b\x40")}},
      // Raw data takes no image memory: whatever the error, it is a 500.
      {"POST", "/", R"({"data":"1B40"})", Outcome::Busy, 500, std::string(printing::kImagesBusy) + "\n",
       {rawJob("", Kind::Installed, "Label", "\x1b\x40")}},
      {"GET", "/", "", Outcome::Prints, 404, kNotFound, {}},
      {"POST", "/print", R"({"data":"1B40"})", Outcome::Prints, 404, kNotFound, {}},

      // The printer's own report, before or after the job, is something the
      // cashier can put right: 503 on every print route.
      {"POST", "/", R"({"printer":"Kitchen","data":"1B40"})", Outcome::Unavailable, 503, kOutOfPaper + "\n",
       {rawJob("Kitchen", Kind::Network, kKitchen, "\x1b\x40")}},
      {"POST", "/", R"({"printer":"Kitchen","data":"1B40"})", Outcome::Incomplete, 503, kRanOut + "\n",
       {rawJob("Kitchen", Kind::Network, kKitchen, "\x1b\x40")}},
      {"POST", "/print-image", R"({"printer":"Kitchen","data":"QUJD"})", Outcome::Unavailable, 503,
       kOutOfPaper + "\n", {kitchenJob({"ABC"})}},
      {"POST", "/print-images-batch", R"({"printer":"Kitchen","images":["QUJD"]})", Outcome::Incomplete, 503,
       kRanOut + "\n", {kitchenJob({"ABC"})}},
      {"GET", "/test-print?printer=Kitchen", "", Outcome::Unavailable, 503, kOutOfPaper + "\n",
       {kitchenJob({"test page: 192.168.1.60:9100 50x25"})}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Identifies the row in failure messages.
    const std::string row = std::string(c.method) + " " + c.target + " " + c.body;
    // A fresh World per row, so no jobs or failures carry over from the row before.
    World world;
    switch (c.outcome) {
      case Outcome::Prints:
        break;
      case Outcome::PrinterFails:
        world.fail("printer on fire");
        break;
      case Outcome::Busy:
        // Failing with the busy text gives 503 on image routes. The raw route has no such case and
        // answers 500 with the same text.
        world.fail(std::string(printing::kImagesBusy));
        break;
      case Outcome::PageFails:
        // The test page cannot be rendered, so that row opens no job and answers 500.
        world.printing->testPageError = base::Error("render test page: too large");
        break;
      case Outcome::Unavailable:
        // Both printer-reported texts are set as failures on every label; their rows expect 503.
        world.fail(kOutOfPaper);
        break;
      case Outcome::Incomplete:
        world.fail(kRanOut);
        break;
    }
    // The reply is checked first, then the jobs, which must match in order and in every field.
    auto res = world.serve(c.method, c.target, c.body);
    expectReply(res, c.status, c.reply, row);
    EXPECT_EQ(world.printing->jobs, c.jobs) << row;
  }
}

// The test page's printer falls back to the settings' default printer
// before the system's.
TEST(PrintRoutes, TestPageOnTheSettingsDefaultPrinter) {
  // With a settings default and no printer named, the test page goes to Kitchen rather than to the
  // system's default, Label.
  World world;
  world.settings.DefaultPrinter = "Kitchen";
  auto res = world.serve("GET", "/test-print");
  expectReply(res, 200, "OK", "settings default");
  EXPECT_EQ(world.printing->jobs, std::vector<fake::Job>{kitchenJob({"test page: 192.168.1.60:9100 50x25"})});
}

// The lists: installed printers first, then the pinned ones, then what
// discovery found (only with discovery on, except for /discover); a failed
// listing of installed printers leaves the others, and /status says why.
TEST(PrinterRoutes, ListsAndStatus) {
  // Pinned records come in name order, Garage before Kitchen. Their status is "pinned", and their
  // state comes from the fake, or is "unknown" when it has none. mac appears only when known.
  const std::string pinned =
      R"({"name":"Garage","kind":"network","port":"printer.example","status":"pinned","default":false,)"
      R"("address":"printer.example","state":"unknown"},)"
      R"({"name":"Kitchen","kind":"network","port":"192.168.1.60:9100","status":"pinned","default":false,)"
      R"("address":"192.168.1.60:9100","mac":"02:00:00:00:00:60","state":"paper out"})";
  const std::string found =
      R"j({"name":"Receipt (10.0.0.22:9100)","kind":"network","port":"10.0.0.22:9100","status":"ready",)j"
      R"("default":false,"address":"10.0.0.22:9100"})";
  // Installed printers report their kind as "windows". The trailing comma joins them to the pinned
  // records.
  const std::string label = R"({"name":"Label","kind":"windows","port":"CUPS:Label","status":"ready","default":true},)"
                            R"({"name":"Office Laser","kind":"windows","port":"CUPS:Office Laser","status":"ready",)"
                            R"("default":false},)";

  // JSON replies end in a line feed.
  const std::string nl = "\n";  // a JSON reply's line feed
  World world;
  world.printing->states["Kitchen"] = {"paper out", "printer \"Kitchen\" is out of paper"};
  // Names come in list order: installed printers, then pinned ones.
  expectReply(world.serve("GET", "/printers"), 200, R"(["Label","Office Laser","Garage","Kitchen"])" + nl, "names");
  // The records route answers POST as well as GET. With discovery off no sweep runs, so
  // discoveries stays 0.
  expectReply(world.serve("POST", "/printers/v2"), 200, "[" + label + pinned + "]\n", "records");
  EXPECT_EQ(world.printing->discoveries, 0);

  world.settings.EnableDiscovery = true;
  expectReply(world.serve("GET", "/printers"), 200,
              R"j(["Label","Office Laser","Garage","Kitchen","Receipt (10.0.0.22:9100)"])j" + nl,
              "names, discovery on");
  expectReply(world.serve("GET", "/printers/v2"), 200, "[" + label + pinned + "," + found + "]\n",
              "records, discovery on");
  // One sweep for each of the two listings made with discovery on.
  EXPECT_EQ(world.printing->discoveries, 2);
  // Only pinned printers are asked, never what a sweep found.
  for (const auto& name : world.printing->stateAsked) EXPECT_TRUE(name == "Garage" || name == "Kitchen") << name;

  world.settings.EnableDiscovery = false;
  // /discover sweeps even with discovery off in the settings, and answers as application/json.
  auto res = world.serve("GET", "/discover");
  expectReply(res, 200, "[" + found + "]\n", "discover");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(world.printing->discoveries, 3);

  res = world.serve("GET", "/status");
  EXPECT_EQ(res.status, 200);
  // With the listing working, status names the system default, reports discovery off and has no
  // error field.
  EXPECT_NE(res.body.find(R"({"default_printer":"Label","discovery":false,"log":)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("windows_printers":2})"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("error"), std::string::npos) << res.body;
  // Each pinned printer appears with its address and state, plus its text when the state has one.
  EXPECT_NE(res.body.find(R"("network_printers":{"Garage":{"address":"printer.example","state":"unknown"},)"
                          R"("Kitchen":{"address":"192.168.1.60:9100","state":"paper out",)"
                          R"("text":"printer \"Kitchen\" is out of paper"}},"version")"),
            std::string::npos)
      << res.body;

  // A failed listing of installed printers still leaves the pinned ones listed. Status then
  // reports the listing error and counts zero installed printers.
  world.printing->installed = base::Fail("EnumPrinters failed: cups is gone");
  world.printing->defaultInstalled = "";
  expectReply(world.serve("GET", "/printers"), 200, R"(["Garage","Kitchen"])" + nl, "names, listing failed");
  expectReply(world.serve("GET", "/printers/v2"), 200, "[" + pinned + "]\n", "records, listing failed");
  res = world.serve("GET", "/status");
  EXPECT_NE(res.body.find(R"({"default_printer":"","discovery":false,"error":"EnumPrinters failed: cups is gone",)"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(R"("windows_printers":0})"), std::string::npos) << res.body;

  // With no printers of any kind, both lists are empty JSON arrays.
  world.settings.NetworkPrinters.clear();
  world.printing->installed = std::vector<printer::Printer>{};
  expectReply(world.serve("GET", "/printers"), 200, "[]\n", "nothing at all");
  expectReply(world.serve("GET", "/printers/v2"), 200, "[]\n", "nothing at all");
}

// One printer's state by its pinned name or its address; anything else is
// not a network printer that can be asked.
TEST(PrinterRoutes, PrinterStatus) {
  // Kitchen is asked by its pinned name, and other printers by private address. Port 9100 is added
  // when none is given, and an address the fake knows nothing about reports "unknown".
  World world;
  world.printing->states["Kitchen"] = {"cover open", "printer \"Kitchen\" has its cover open"};
  world.printing->states["10.0.0.9:9100"] = {"ready", ""};
  const std::string json = "application/json";
  // The reply shows the address only after the space (%20) is decoded and trimmed. A missing
  // printer is 400, Garage's bad pin is 400, and an installed printer or a public address is 404.
  struct {
    std::string target;
    int status;
    std::string reply;
  } cases[] = {
      {"/printer-status?printer=Kitchen", 200,
       R"({"printer":"Kitchen","state":"cover open","text":"printer \"Kitchen\" has its cover open"})"
       "\n"},
      {"/printer-status?printer=%2010.0.0.9", 200, R"({"printer":"10.0.0.9:9100","state":"ready","text":""})"
                                                  "\n"},
      {"/printer-status?printer=192.168.1.7:9101", 200,
       R"({"printer":"192.168.1.7:9101","state":"unknown","text":""})"
       "\n"},
      {"/printer-status", 400, "no printer specified\n"},
      {"/printer-status?printer=Garage", 400, kBadPin},
      {"/printer-status?printer=Label", 404,
       "printer \"Label\" is not a pinned network printer or a private network address\n"},
      {"/printer-status?printer=8.8.8.8", 404,
       "printer \"8.8.8.8\" is not a pinned network printer or a private network address\n"},
  };
  for (const auto& c : cases) {
    auto res = world.serve("GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.reply) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.Header("Content-Type"), json) << c.target;
    }
  }
  // Only the three requests that reached a printer asked its state, in request order; the refused
  // ones never did.
  EXPECT_EQ(world.printing->stateAsked, (std::vector<std::string>{"Kitchen", "10.0.0.9:9100", "192.168.1.7:9101"}));
  // The status route answers only GET.
  EXPECT_EQ(world.serve("POST", "/printer-status?printer=Kitchen").status, 404);
}

}  // namespace
