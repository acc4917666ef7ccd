// The updater's HTTP client on libcurl. The transfer runs on a multi handle
// that the reader drives, so the body arrives piece by piece as it is read:
// curl pauses while a piece waits to be taken, and nothing is held in memory
// beyond that piece. Proxies come from the lower-case variables (http_proxy,
// https_proxy, no_proxy), as curl reads them by default.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/base/build_info.h"
#include "internal/base/lazy_library.h"
#include "internal/base/text.h"
#include "internal/updater/http.h"
#include "internal/updater/redirect.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

const std::string& userAgent() {
  static const std::string agent = std::string("TovrinPrintAgent/") + base::ProgramVersion();
  return agent;
}

// libcurl (and the TLS library under it) is opened at the first update
// check, which only the service runs; a console agent never maps it.
#define TOVRIN_CURL_FUNCTIONS(X) \
  X(curl_global_init) X(curl_multi_init) X(curl_easy_init) \
  X(curl_easy_setopt) X(curl_multi_add_handle) X(curl_multi_remove_handle) \
  X(curl_easy_cleanup) X(curl_multi_cleanup) X(curl_easy_pause) \
  X(curl_multi_perform) X(curl_multi_info_read) X(curl_multi_poll) \
  X(curl_easy_getinfo) X(curl_easy_strerror)

struct CurlApi {
#define TOVRIN_CURL_MEMBER(f) decltype(&::f) f = nullptr;
  TOVRIN_CURL_FUNCTIONS(TOVRIN_CURL_MEMBER)
#undef TOVRIN_CURL_MEMBER
};

// loadCurl opens and initialises libcurl the first time it is called, from
// whichever thread; every later call returns the same outcome.
const base::Result<CurlApi>& loadCurl() {
  static const base::Result<CurlApi> api = []() -> base::Result<CurlApi> {
    base::LazyLibrary lib("libcurl.so.4");
    CurlApi table;
    base::Status bound;
#define TOVRIN_CURL_BIND(f) \
  if (bound) bound = lib.Bind(#f, table.f);
    TOVRIN_CURL_FUNCTIONS(TOVRIN_CURL_BIND)
#undef TOVRIN_CURL_BIND
    if (!bound) return base::Fail(bound.error());
    if (CURLcode code = table.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      return base::Errorf("cannot set up libcurl.so.4: {}", table.curl_easy_strerror(code));
    return table;
  }();
  return api;
}

// curlApi is the bound table, for code that runs after httpGet has loaded it.
const CurlApi& curlApi() { return *loadCurl(); }

// Above this much unread body, curl is paused until the reader catches up.
constexpr size_t kPauseAbove = 256 * 1024;

class CurlReply : public Reply {
 public:
  explicit CurlReply(const std::string& url) : url_(url) {}

  ~CurlReply() override {
    if (multi_ && easy_) curlApi().curl_multi_remove_handle(multi_, easy_);
    if (easy_) curlApi().curl_easy_cleanup(easy_);
    if (multi_) curlApi().curl_multi_cleanup(multi_);
  }

  // Start sends the request and waits until the final response's header has
  // arrived, or the transfer has ended.
  base::Status Start(std::chrono::seconds limit) {
    // curl keeps the limit; this is the backstop should it ever not.
    backstop_ = Clock::now() + limit + std::chrono::seconds(2);
    multi_ = curlApi().curl_multi_init();
    easy_ = curlApi().curl_easy_init();
    if (!multi_ || !easy_) return base::Fail(requestError(url_, "cannot set up the HTTP client"));
    errorText_[0] = '\0';
    curlApi().curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curlApi().curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts over https stays on it (onHeader says why when a
    // redirect would leave it; this is the backstop).
    curlApi().curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR,
                               leavesHttps(url_, "http:") ? "https" : "http,https");
    curlApi().curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curlApi().curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curlApi().curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(limit).count()));
    curlApi().curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curlApi().curl_easy_setopt(easy_, CURLOPT_USERAGENT, userAgent().c_str());
    curlApi().curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
    curlApi().curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the server's
    curlApi().curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlReply::onHeader);
    curlApi().curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curlApi().curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReply::onBody);
    curlApi().curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curlApi().curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return base::Fail(requestError(url_, "cannot set up the HTTP client"));
    while (!final_ && !done_) step();
    if (!final_) return base::Fail(failure());
    return {};
  }

  int Status() const override { return status_; }

  base::Result<size_t> Read(char* buf, size_t cap) override {
    while (pending_.size() == taken_ && !done_) step();
    if (pending_.size() > taken_) {
      size_t n = std::min(cap, pending_.size() - taken_);
      std::memcpy(buf, pending_.data() + taken_, n);
      taken_ += n;
      return n;
    }
    if (result_ != CURLE_OK) return base::Fail(failure());
    return size_t{0};
  }

 private:
  // step lets curl move the transfer on, waiting up to a second for the
  // network when it has nothing to do.
  void step() {
    if (pending_.size() == taken_) {
      pending_.clear();
      taken_ = 0;
      if (paused_) {
        paused_ = false;
        curlApi().curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over the held piece at once
      }
    }
    int running = 0;
    if (curlApi().curl_multi_perform(multi_, &running) != CURLM_OK || Clock::now() > backstop_) {
      done_ = true;
      result_ = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errorText_, sizeof errorText_, "the transfer stalled");
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curlApi().curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
        if (result_ == CURLE_OK) markFinal();
      }
    }
    if (!done_ && !paused_ && pending_.size() == taken_) curlApi().curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }

  // markFinal records the status of the response whose body is being read.
  void markFinal() {
    if (final_) return;
    long code = 0;
    curlApi().curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    final_ = true;
  }

  base::Error failure() const {
    if (!refusal_.empty()) return requestError(url_, refusal_);
    std::string cause = errorText_[0] ? errorText_ : curlApi().curl_easy_strerror(result_);
    return requestError(url_, base::LowerFirstLetter(cause));
  }

  // A header block ends with an empty line. It is the final response's
  // unless it is informational (1xx) or a redirect that curl will follow
  // (3xx with a Location).
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlReply*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      r->location_.clear();
    } else if (line.size() > 9 && base::ToLowerASCII(line.substr(0, 9)) == "location:") {
      r->location_ = base::TrimSpace(line.substr(9));
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curlApi().curl_easy_getinfo(r->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool followed = code >= 300 && code < 400 && !r->location_.empty();
      if (followed) {
        char* from = nullptr;
        curlApi().curl_easy_getinfo(r->easy_, CURLINFO_EFFECTIVE_URL, &from);
        std::string current = from ? from : r->url_;
        std::string next = resolveReference(current, r->location_);
        if (leavesHttps(current, next)) {
          r->refusal_ = redirectRefusal(next);
          return 0;  // ends the transfer before curl follows
        }
      }
      if (code >= 200 && !followed) r->markFinal();
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<CurlReply*>(self);
    r->markFinal();  // curl skips the bodies of redirects it follows
    if (r->pending_.size() - r->taken_ >= kPauseAbove) {
      r->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
    }
    r->pending_.append(data, size * n);
    return size * n;
  }

  using Clock = std::chrono::steady_clock;

  std::string url_;
  Clock::time_point backstop_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char errorText_[CURL_ERROR_SIZE];
  std::string location_;  // of the response whose header is arriving
  std::string refusal_;   // why a redirect was not followed
  bool final_ = false;
  bool done_ = false;
  bool paused_ = false;
  int status_ = 0;
  CURLcode result_ = CURLE_OK;
  std::string pending_;  // body received and not yet read, from taken_
  size_t taken_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Reply>> httpGet(const std::string& url, std::chrono::seconds limit) {
  if (const auto& api = loadCurl(); !api) return base::Fail(requestError(url, api.error().message()));
  auto reply = std::make_unique<CurlReply>(url);
  if (auto started = reply->Start(limit); !started) return base::Fail(started.error());
  return std::unique_ptr<Reply>(std::move(reply));
}

}  // namespace updater
