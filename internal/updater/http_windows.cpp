// The updater's HTTP client on WinHTTP, synchronous. WinHTTP has time-outs
// per operation only, so the overall limit is kept by hand: every time-out is
// set to the time that is left before each blocking call, and the body is
// read in a loop that checks the clock. The receive time-out does not bound
// the wait for a response's header; the receive-response time-out does.
// Redirects are followed here, not by WinHTTP (which does not follow 308 on
// every system). Proxies come from WinHTTP's own setting.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "internal/base/build_info.h"
#include "internal/base/text.h"
#include "internal/base/win32.h"
#include "internal/updater/http.h"
#include "internal/updater/redirect.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

// errorText is the cause of a failed WinHTTP call, with its code.
std::string errorText(DWORD code) {
  const char* text = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // how Wine reports some of them
      text = "the operation timed out";
      break;
    case ERROR_WINHTTP_INVALID_URL: text = "the URL is invalid"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "the URL's scheme is not supported"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "the server's name could not be resolved"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "cannot connect to the server"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "the connection to the server was reset or closed"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "the server's reply is not valid HTTP"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: text = "the redirect failed"; break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: text = "the secure connection failed (certificate or TLS error)"; break;
    default: break;
  }
  std::string message = text ? text : base::LowerFirstLetter(base::SystemMessage(code));
  return fmt::format("{} (error {})", message, code);
}

class WinHttpReply : public Reply {
 public:
  WinHttpReply(std::string url, Clock::time_point deadline) : url_(std::move(url)), deadline_(deadline) {}

  ~WinHttpReply() override { closeHandles(); }

  // Start sends the request and waits for the final response's header,
  // following up to 10 redirects.
  base::Status Start() {
    std::string url = url_;
    for (int redirects = 0;; ++redirects) {
      if (auto sent = exchange(url); !sent) return sent;
      if (!isRedirect(status_)) break;
      std::string location = header(WINHTTP_QUERY_LOCATION);
      if (location.empty()) break;  // nowhere to go: this is the answer
      std::string next = resolveReference(url, location);
      if (leavesHttps(url, next)) return fail(redirectRefusal(next));
      if (redirects == kMaxRedirects) return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
      url = next;
    }
    contentLength_ = declaredLength();
    return {};
  }

  int Status() const override { return status_; }

  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (ended_ || cap == 0) return size_t{0};
    if (Clock::now() >= deadline_) return base::Fail(readError(ERROR_WINHTTP_TIMEOUT));
    setTimeouts(request_);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_, &available)) return base::Fail(readError(GetLastError()));
    // A server that sends a trickle never lets one call wait for long: the
    // clock decides.
    if (Clock::now() >= deadline_) return base::Fail(readError(ERROR_WINHTTP_TIMEOUT));
    DWORD n = 0;
    if (available > 0 &&
        !WinHttpReadData(request_, buf, static_cast<DWORD>(std::min<size_t>({cap, available, 1u << 20})), &n))
      return base::Fail(readError(GetLastError()));
    if (n == 0) {
      ended_ = true;
      // WinHTTP may report a connection closed early as the end of the body.
      if (contentLength_ && received_ < *contentLength_)
        return base::Fail(requestError(
            url_, fmt::format("the connection closed after {} of {} bytes", received_, *contentLength_)));
      return size_t{0};
    }
    received_ += n;
    return size_t{n};
  }

 private:
  // exchange sends one request to url and waits for its response's header.
  base::Status exchange(const std::string& url) {
    closeHandles();
    std::wstring wide = base::Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return fail(GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
      return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    path = path.substr(0, path.find(L'#'));
    if (path.empty()) path = L"/";

    std::wstring agent = base::Widen(std::string("TovrinPrintAgent/") + base::ProgramVersion());
    session_ = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) return fail(GetLastError());
    setTimeouts(session_);
    connect_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (!connect_) return fail(GetLastError());
    request_ = WinHttpOpenRequest(connect_, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return fail(GetLastError());
    // Redirects are followed by Start, so that every kind is followed and
    // each hop starts under the time that is left.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    setTimeouts(request_);
    if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return fail(GetLastError());
    if (!WinHttpReceiveResponse(request_, nullptr)) return fail(GetLastError());
    if (Clock::now() >= deadline_) return fail(ERROR_WINHTTP_TIMEOUT);
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(GetLastError());
    status_ = static_cast<int>(code);
    return {};
  }

  void closeHandles() {
    if (request_) WinHttpCloseHandle(request_);
    if (connect_) WinHttpCloseHandle(connect_);
    if (session_) WinHttpCloseHandle(session_);
    request_ = connect_ = session_ = nullptr;
  }

  // header is a response header's value, empty when absent.
  std::string header(DWORD which) const {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      return "";
    value.resize(size / sizeof(wchar_t));
    return std::string(base::TrimSpace(base::Narrow(value)));
  }

  // setTimeouts bounds every kind of wait by the time that is left (at least
  // 1 ms: 0 would mean no limit).
  void setTimeouts(HINTERNET h) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    int ms = static_cast<int>(std::clamp<long long>(left, 1, 1 << 30));
    WinHttpSetTimeouts(h, ms, ms, ms, ms);
    DWORD response = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
  }

  // declaredLength is the Content-Length of a body that is not chunked.
  std::optional<uint64_t> declaredLength() const {
    wchar_t text[64];
    DWORD size = sizeof text;
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                            WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    size = sizeof text;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    std::string digits = base::Narrow(std::wstring_view(text, size / sizeof(wchar_t)));
    std::string_view t = base::TrimSpace(digits);
    uint64_t n = 0;
    auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (err != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
  }

  std::unexpected<base::Error> fail(DWORD code) const { return fail(errorText(code)); }
  std::unexpected<base::Error> fail(std::string_view cause) const {
    return base::Fail(requestError(url_, cause));
  }
  base::Error readError(DWORD code) const { return requestError(url_, errorText(code)); }

  std::string url_;
  Clock::time_point deadline_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  int status_ = 0;
  std::optional<uint64_t> contentLength_;
  uint64_t received_ = 0;
  bool ended_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Reply>> httpGet(const std::string& url, std::chrono::seconds limit) {
  auto reply = std::make_unique<WinHttpReply>(url, Clock::now() + limit);
  if (auto started = reply->Start(); !started) return base::Fail(started.error());
  return std::unique_ptr<Reply>(std::move(reply));
}

}  // namespace updater
