// DNS messages as multicast DNS uses them: building queries and reading
// responses. Everything read comes from the network and is untrusted: every
// length and offset is checked, names are capped at 255 bytes and 63-byte
// labels, and compression pointers must point backwards (so they can't loop).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace mdns {

enum RecordType : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kANY = 255 };

// A domain name as its labels, e.g. {"_ipp", "_tcp", "local"}. Labels are raw
// bytes: an instance name may hold dots and blanks.
using Name = std::vector<std::string>;

// NameFromText splits a dotted name ("_ipp._tcp.local.") into labels.
Name NameFromText(std::string_view text);
// NameText joins labels with dots (for logs and tests).
std::string NameText(const Name& name);
// SameName compares names without regard to ASCII case.
bool SameName(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = kPTR;
  bool unicastResponse = false;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rrclass = 1;
  bool cacheFlush = false;
  uint32_t ttl = 0;
  // Decoded data, by type.
  Name target;                    // PTR target; SRV target
  uint16_t port = 0;              // SRV
  std::array<uint8_t, 16> ip{};   // A (first 4 bytes) or AAAA
  std::vector<std::string> txt;   // TXT strings
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;  // answers, authority and additional records, in order
  bool IsResponse() const { return flags & 0x8000; }
};

inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxLabelBytes = 63;
inline constexpr int kMaxPointerJumps = 32;

// BuildQuery builds a query message (id 0, as multicast DNS asks).
std::string BuildQuery(const std::vector<Question>& questions);

// Parse reads a DNS message. Records of types it doesn't know keep only
// their header fields.
base::Result<Message> Parse(std::string_view packet);

}  // namespace mdns
