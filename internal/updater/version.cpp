// Version numbers: "v2.0.10-rc1" reads as the list 2, 0, 10; the lists are
// compared position by position, a missing position counting as 0.
#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/base/text.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

// piece reads one decimal whole number; anything else (empty, a sign,
// letters, blanks, more than int64 holds) counts as 0.
int64_t piece(std::string_view s) {
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t n = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (err != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::vector<int64_t> numbers(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<int64_t> out;
  for (;;) {
    size_t dot = v.find('.');
    out.push_back(piece(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

int64_t compareVersions(std::string_view a, std::string_view b) {
  std::vector<int64_t> x = numbers(a), y = numbers(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    // Both are non-negative, so the difference cannot overflow.
    if (p != q) return p - q;
  }
  return 0;
}

}  // namespace updater
