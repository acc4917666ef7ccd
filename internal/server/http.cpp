#include "internal/server/http.h"

#include "internal/base/text.h"

namespace server {

namespace {
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// escapeURLPart percent-encodes every byte that may not stand in this part
// of a URL as it is; with keepEscapes, well-formed escapes stay as they are.
std::string escapeURLPart(std::string_view text, std::string_view extra, bool keepEscapes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (URLCharAllowed(c, extra) || (keepEscapes && ValidEscapeAt(text, i)))
      out += c;
    else
      appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace

bool URLCharAllowed(char c, std::string_view extra) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos ||
         extra.find(c) != std::string_view::npos;
}

bool ValidEscapeAt(std::string_view text, size_t i) {
  return i + 2 < text.size() && text[i] == '%' && base::HexValue(text[i + 1]) >= 0 && base::HexValue(text[i + 2]) >= 0;
}

bool IsURLScheme(std::string_view scheme) {
  if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
    return false;
  for (char c : scheme) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

RequestTarget SplitTarget(std::string_view target) {
  RequestTarget out;
  std::string_view rest = target;
  size_t sep = target.find("://");
  if (!target.starts_with('/') && sep != std::string_view::npos && IsURLScheme(target.substr(0, sep))) {
    out.absoluteForm = true;
    rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    out.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  out.path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    out.query = rest.substr(q + 1);
    out.hasQuery = true;
  }
  if (out.absoluteForm && out.path.empty()) out.path = "/";
  return out;
}

HeaderList ScanHeaderLines(std::string_view raw) {
  HeaderList out;
  size_t eol;
  while ((eol = raw.find('\n')) != std::string_view::npos) {
    std::string_view line = raw.substr(0, eol);
    raw.remove_prefix(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // A field name is a token: that also tells the request line apart, which
    // the parser may or may not have consumed already.
    bool token = true;
    for (char c : line.substr(0, colon)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
        token = false;
    }
    if (!token) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

std::string EscapePath(std::string_view path) { return escapeURLPart(path, ":@/", false); }

std::string EscapeQuery(std::string_view rawQuery) { return escapeURLPart(rawQuery, ":@/?", true); }

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool PercentDecode(std::string_view in, std::string& out, bool plus) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (!ValidEscapeAt(in, i)) return false;
      out += static_cast<char>(base::HexValue(in[i + 1]) * 16 + base::HexValue(in[i + 2]));
      i += 2;
    } else if (c == '+' && plus) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;  // such pairs are refused, not guessed at
    size_t eq = pair.find('=');
    std::string key, value;
    if (!PercentDecode(pair.substr(0, eq), key, true)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), value, true)) continue;
    return value;
  }
  return "";
}

void Response::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

}  // namespace server
