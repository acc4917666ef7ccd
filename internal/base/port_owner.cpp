/*
 * Finds the listening socket for an IPv4 address and port in the kernel's text tables of TCP
 * sockets, and words the holder that a platform lookup finds. FindListener splits each table line
 * into blank-separated fields with nextField, decodes them with hexField, addressBytes and
 * decimal, and filters the rows with addressMatches. HeldByText calls ListenerOf and hands its
 * result to HolderText.
 */
#include "internal/base/port_owner.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace base {

namespace {

std::optional<uint32_t> hexField(std::string_view text) {
  // At most 8 digits are taken, so the value fits 32 bits without overflow; "1F90" gives 8080.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<uint64_t> decimal(std::string_view text) {
  // 19 decimal digits always fit in 64 bits; an empty field or any non-digit gives nothing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The kernel prints an address as 32-bit words in the machine's own byte
// order; stored back the same way they give the address's bytes.
bool addressBytes(std::string_view hex, uint8_t* out, size_t words) {
  // On a little-endian machine the word "0100007F" is stored as the bytes 7F 00 00 01, that is
  // 127.0.0.1. IPv6 takes four such words, 32 hex digits in all.
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    auto word = hexField(hex.substr(i * 8, 8));
    if (!word) return false;
    std::memcpy(out + i * 4, &*word, 4);
  }
  return true;
}

std::string_view nextField(std::string_view& line) {
  // When no field remains, line becomes empty, so every later call returns an empty field.
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  size_t end = line.find(' ', start);
  std::string_view field = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return field;
}

bool addressMatches(const uint8_t* got, bool v6, const uint8_t ip[4]) {
  static const uint8_t zero[16] = {};
  // IPv4 takes the exact address or the all-zero wildcard; IPv6 takes the all-zero wildcard or ip
  // in its IPv4-mapped form.
  if (!v6) return std::memcmp(got, ip, 4) == 0 || std::memcmp(got, zero, 4) == 0;
  if (std::memcmp(got, zero, 16) == 0) return true;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(got, mapped, 12) == 0 && std::memcmp(got + 12, ip, 4) == 0;
}

}  // namespace

std::optional<ProcListener> FindListener(std::string_view table, bool v6, const uint8_t ip[4], uint16_t port) {
  constexpr std::string_view kListen = "0A";
  while (!table.empty()) {
    size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view fields[10];
    for (auto& f : fields) f = nextField(line);
    // Indexes follow the column names above: 3 is the state, 7 the uid and 9 the inode. The header
    // line fails the state test, and a short line leaves the inode empty, so both are skipped.
    if (fields[9].empty() || fields[3] != kListen) continue;
    std::string_view local = fields[1];
    size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto localPort = hexField(local.substr(colon + 1));
    uint8_t address[16];
    if (!localPort || *localPort != port || !addressBytes(local.substr(0, colon), address, v6 ? 4 : 1)) continue;
    if (!addressMatches(address, v6, ip)) continue;
    auto uid = decimal(fields[7]);
    auto inode = decimal(fields[9]);
    // A row with an unreadable uid or inode is skipped rather than failing the lookup; the first
    // row that passes every test is returned.
    if (!uid || !inode || *uid > UINT32_MAX) continue;
    return ProcListener{*inode, static_cast<uint32_t>(*uid)};
  }
  return std::nullopt;
}

std::string HolderText(const PortHolder& holder) {
  if (holder.pid == 0) {
    if (!holder.account.empty()) return fmt::format("a process of {} that this account can't see", holder.account);
    return "a process the system does not name";
  }
  if (holder.name.empty()) return fmt::format("pid {}", holder.pid);
  return fmt::format("{} (pid {})", holder.name, holder.pid);
}

std::string HeldByText(std::string_view ip, uint16_t port) {
  auto holder = ListenerOf(ip, port);
  // A failed lookup still lets the bind message through, naming the cause; finding nobody appends
  // nothing.
  if (!holder) return fmt::format(" (held by an unknown process: {})", holder.error().message());
  if (!*holder) return "";
  return fmt::format(" (held by {})", HolderText(**holder));
}

}  // namespace base
