// libFuzzer target: every route's request decoding through the real frame
// and route table (server::Handler), in process. The routes print through
// the fake printing layer of the unit tests (tests/unit/fake_printing.h):
// printer texts resolve by the real rules, and nothing reaches a spooler, a
// printer or the network. What the decoders and encoders make of an image
// is the image target's part.
//
// Input: a first line "METHOD target", header lines "Name: value" up to an
// empty line, then the body. E.g.
//   POST /print-image
//   Origin: http://localhost:3000
//
//   {"printer":"Label","data":"iVBORw0..."}
//
// The settings file lives at its fixed path, so this target refuses to run
// unless that path is a private sandbox: scripts/fuzz.sh runs it in a mount
// namespace of its own with a temporary folder bound over /var/lib/tovrin
// and the marker file below in it. The settings are written afresh before
// every input (discovery off), so what one input saves does not carry over.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tests/unit/fake_printing.h"
#include "internal/base/build_info.h"
#include "internal/base/files.h"
#include "internal/config/config.h"
#include "internal/jsonx/value.h"
#include "internal/logx/logx.h"
#include "internal/server/http.h"
#include "internal/server/server.h"

namespace {

constexpr const char* kSandboxMarker = "/var/lib/tovrin/.fuzz-sandbox";

// Pinned printers: one reachable, one gone (port 9, where a print fails),
// one without a MAC address yet.
constexpr std::string_view kSettings = R"({
  "default_printer": "Label",
  "network_printers": {
    "Bar": {"address": "10.0.0.21:9", "mac": "02:00:0a:00:00:16"},
    "Front": "127.0.0.1:9100",
    "Kitchen": "10.0.0.20"
  },
  "enable_discovery": false,
  "receipt_width_dots": 384,
  "auto_update": false,
  "allowed_origins": ["http://localhost:3000"]
})";

std::string nsLink(const char* path) {
  char buf[256];
  ssize_t n = readlink(path, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void requireSandbox() {
  bool privateMounts = nsLink("/proc/self/ns/mnt") != nsLink("/proc/1/ns/mnt");
  if (!privateMounts || access(kSandboxMarker, F_OK) != 0) {
    std::fprintf(stderr,
                 "routes_fuzz: refusing to run outside its sandbox (it writes %s); "
                 "run it through scripts/fuzz.sh\n",
                 config::Path().c_str());
    std::exit(1);
  }
}

// Two installed printers ("Label" the default), two discovered network
// printers, two hosts whose MAC address is known (for the pinned printers
// that /config stores); a print on Bar's address (port 9) fails as if the
// printer had gone.
std::shared_ptr<fake::Printing> makePrinting() {
  auto p = std::make_shared<fake::Printing>();
  auto installed = [](std::string name, std::string port, std::string status, bool isDefault) {
    return printer::Printer{
        std::move(name), printer::Kind::Installed, std::move(port), "", std::move(status), isDefault, "", ""};
  };
  p->installed = std::vector<printer::Printer>{installed("Label", "usb://Label/1", "ready", true),
                                               installed("Office Laser", "ipp://laser.local/ipp", "offline", false)};
  p->defaultInstalled = "Label";
  for (std::string address : {"10.0.0.22:9100", "10.0.0.30:9100"})
    p->discovered.push_back(
        {"Receipt (" + address + ")", printer::Kind::Network, address, "", "ready", false, address, ""});
  p->macs = {{"10.0.0.22", "02:00:0a:00:00:16"}, {"10.0.0.20", "02:00:0a:00:00:14"}};
  p->failing.emplace("10.0.0.21:9", base::Error("cannot reach printer at 10.0.0.21:9: connection refused"));
  return p;
}

const std::shared_ptr<fake::Printing>& fakePrinting() {
  static const std::shared_ptr<fake::Printing> p = makePrinting();
  return p;
}

server::HandlerFunc& handler() {
  static server::HandlerFunc h = server::Handler(fakePrinting());
  return h;
}

// parseRequest reads the input's own request form; false when the path is
// not one the server would hand to the routes (a bad escape).
bool parseRequest(std::string_view in, server::Request& req) {
  auto line = [&in]() {
    size_t lf = in.find('\n');
    std::string_view l = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  size_t sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  req.target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  for (std::string_view h = line(); !h.empty(); h = line()) {
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);
  std::string_view target = req.target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return server::PercentDecode(target.substr(0, q), req.path, false);
}

void checkReply(const server::Response& res) {
  if (res.status < 100 || res.status > 599) fuzzing::Fail("routes_fuzz", "status " + std::to_string(res.status));
  if (res.Header("Content-Type") == "application/json") {
    if (res.body.empty() || res.body.back() != '\n') fuzzing::Fail("routes_fuzz", "JSON reply without its line feed");
    if (!jsonx::Parse(res.body, jsonx::Trailing::Refuse))
      fuzzing::Fail("routes_fuzz", "JSON reply does not parse: " + res.body);
    if (res.body.find_first_of("<>&") != std::string::npos)
      fuzzing::Fail("routes_fuzz", "JSON reply with unescaped <, > or &: " + res.body);
  }
  if (res.status >= 400 && res.Header("Content-Type").starts_with("text/plain") &&
      (res.body.empty() || res.body.back() != '\n'))
    fuzzing::Fail("routes_fuzz", "error reply without its line feed");
}

// checkJobs holds the routes to what they hand the printing layer: at most
// one job a request, none for a request refused as bad, and never an empty
// one or one without a label size.
void checkJobs(const server::Response& res, const std::vector<fake::Job>& jobs) {
  if (jobs.size() > 1) fuzzing::Fail("routes_fuzz", "one request printed " + std::to_string(jobs.size()) + " jobs");
  if (jobs.empty()) {
    if (res.status == 200 && res.body == "OK") fuzzing::Fail("routes_fuzz", "OK without a job");
    return;
  }
  const fake::Job& job = jobs.front();
  if (res.status == 400 || res.status == 404) fuzzing::Fail("routes_fuzz", "a refused request printed");
  if (job.raw.empty() == job.images.empty())
    fuzzing::Fail("routes_fuzz", "a job with neither or both raw data and images");
  for (const auto& image : job.images)
    if (image.empty()) fuzzing::Fail("routes_fuzz", "an empty image reached the printer");
  if (!job.images.empty() && !(job.image.widthMM > 0 && job.image.heightMM > 0))
    fuzzing::Fail("routes_fuzz", "images without a label size");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  requireSandbox();
  (void)base::MakeDirs(config::DataDir());
  logx::Init(base::JoinPath(config::DataDir(), "print-agent.log"));
  server::SetReportedVersion(base::ProgramVersion());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned long runs = 0;
  // Re-opening the log rotates it once it has grown past its limit.
  if (++runs % 4096 == 0) logx::Init(logx::Path());

  const std::string path = config::Path();
  if (auto s = base::WriteFile(path, std::string(kSettings)); !s)
    fuzzing::Fail("routes_fuzz", "cannot write the settings: " + s.error().message());

  server::Request req;
  if (!parseRequest(std::string_view(reinterpret_cast<const char*>(data), size), req)) return -1;
  server::Response res;
  fakePrinting()->jobs.clear();
  fakePrinting()->testPages.clear();
  handler()(req, res);
  // FUZZ_VERBOSE=1 shows each reply (for looking at what the seeds reach).
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose)
    std::fprintf(stderr, "-> %s %s: %d %s\n", req.method.c_str(), req.target.c_str(), res.status,
                 res.body.substr(0, 300).c_str());
  checkReply(res);
  checkJobs(res, fakePrinting()->jobs);

  // Whatever a route saved must read back: a settings file that doesn't
  // decode would silently bring back the defaults (discovery on).
  auto saved = base::ReadFile(path);
  if (!saved) fuzzing::Fail("routes_fuzz", "settings file gone: " + saved.error().message());
  if (auto c = config::Decode(*saved); !c)
    fuzzing::Fail("routes_fuzz", "saved settings do not decode: " + c.error().message());
  return 0;
}
