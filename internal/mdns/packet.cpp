/*
 * Converts names between dotted text and label vectors, compares them, writes queries and reads
 * whole messages. Reader is a cursor over the packet whose reads fail instead of running past the
 * end. readRecord uses it to decode one record by type. readRecord always leaves the cursor just
 * after the record's data, however much of that data the type's decoding read. Parse reads the
 * header, the questions and then every record of all three sections into one list, stopping at the
 * first error with the index of the failing entry.
 */
#include "internal/mdns/packet.h"

namespace mdns {

// A backslash takes the next character literally, so "Kitchen\.Printer.local" gives
// {"Kitchen.Printer", "local"}. Empty labels from leading, doubled or trailing dots are dropped. A
// backslash as the very last character is kept as itself.
Name NameFromText(std::string_view text) {
  Name name;
  std::string label;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      label += text[++i];
    } else if (c == '.') {
      if (!label.empty()) name.push_back(std::move(label));
      label.clear();
    } else {
      label += c;
    }
  }
  if (!label.empty()) name.push_back(std::move(label));
  return name;
}

// Inverse of NameFromText: dots and backslashes inside a label are escaped, and every label ends
// with a dot. An empty name prints as the root ".".
std::string NameText(const Name& name) {
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

// Only ASCII A-Z are folded to lower case by adding 32. Other bytes must match exactly, and names
// must agree label by label in count and length.
bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t k = 0; k < a[i].size(); ++k) {
      char x = a[i][k], y = b[i][k];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x != y) return false;
    }
  }
  return true;
}

namespace {

// Writes big-endian (network order), high byte first.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Writes each label as a length byte followed by its bytes, then a zero byte for the root. Labels
// over 63 bytes are cut to 63, and no compression is written.
void putName(std::string& out, const Name& name) {
  for (const auto& label : name) {
    size_t n = std::min(label.size(), kMaxLabelBytes);
    out += static_cast<char>(n);
    out.append(label, 0, n);
  }
  out += '\0';
}

// Reader walks a packet with bounds checks.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}

  // Each read returns false and leaves the position unchanged when too few bytes remain.
  bool u8(uint8_t& v) {
    if (pos_ + 1 > p_.size()) return false;
    v = static_cast<uint8_t>(p_[pos_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<uint16_t>((static_cast<uint8_t>(p_[pos_]) << 8) | static_cast<uint8_t>(p_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = (uint32_t{hi} << 16) | lo;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    // Compared as n against the bytes left rather than pos_ + n against the size, so a huge n
    // cannot wrap around. pos_ never exceeds the size.
    if (n > p_.size() - pos_) return false;
    out = p_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // name reads a possibly compressed name starting at the current position.
  base::Status name(Name& out) {
    out.clear();
    // pos walks the name, possibly through pointers, while pos_ moves only past the in-place part:
    // past the first pointer's two bytes, or past the zero byte when there is no pointer.
    size_t pos = pos_;
    size_t total = 0;
    int jumps = 0;
    bool jumped = false;
    size_t limit = p_.size();  // every pointer must land before the last one's target
    for (;;) {
      if (pos >= p_.size()) return base::Fail("name runs past the end of the packet");
      uint8_t len = static_cast<uint8_t>(p_[pos]);
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= p_.size()) return base::Fail("compression pointer cut short");
        // 14-bit offset from the start of the packet; bytes C0 0C give target 12.
        size_t target = ((len & 0x3f) << 8) | static_cast<uint8_t>(p_[pos + 1]);
        // Each pointer must land before where the previous one landed, which
        // rules out loops; the jump cap bounds long backward chains.
        if (target >= std::min(pos, limit)) return base::Fail("compression pointer does not point backwards");
        limit = target;
        if (++jumps > kMaxPointerJumps) return base::Fail("too many compression pointers");
        if (!jumped) pos_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // The 0x40 and 0x80 prefixes are neither labels nor pointers.
      if (len & 0xc0) return base::Fail("unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = pos + 1;
        return {};
      }
      if (pos + 1 + len > p_.size()) return base::Fail("label runs past the end of the packet");
      // Each label costs its length byte plus its bytes, and the +1 counts the closing zero.
      // "_ipp._tcp.local" is 5+5+6 = 16, so 17 bytes.
      total += len + 1;
      if (total + 1 > kMaxNameBytes) return base::Fail("name longer than 255 bytes");
      out.emplace_back(p_.substr(pos + 1, len));
      pos += 1 + len;
    }
  }

  size_t pos() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

base::Status readRecord(Reader& r, Record& rec) {
  if (auto s = r.name(rec.name); !s) return s;
  uint16_t cls, rdlen;
  if (!r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return base::Fail("record header cut short");
  // The top bit of the class is the multicast DNS cache-flush flag; the rest is the class itself
  // (1 for IN).
  rec.cacheFlush = cls & 0x8000;
  rec.rrclass = cls & 0x7fff;
  size_t start = r.pos();
  std::string_view rdata;
  if (!r.bytes(rdlen, rdata)) return base::Fail("record data runs past the end of the packet");
  size_t end = r.pos();
  // bytes() only checked that the data fits. Rewinding lets PTR and SRV names be read through the
  // Reader, so their compression pointers resolve against the whole packet.
  r.seek(start);
  switch (rec.type) {
    case kA:
      if (rdlen != 4) return base::Fail("A record of the wrong size");
      std::copy(rdata.begin(), rdata.end(), rec.ip.begin());
      break;
    case kAAAA:
      if (rdlen != 16) return base::Fail("AAAA record of the wrong size");
      std::copy(rdata.begin(), rdata.end(), rec.ip.begin());
      break;
    case kPTR:
      if (auto s = r.name(rec.target); !s) return s;
      // A compressed name can end its in-place part beyond rdlength, so the position is checked
      // against the record's end.
      if (r.pos() > end) return base::Fail("PTR name runs past its record");
      break;
    case kSRV: {
      uint16_t priority, weight;
      // Priority and weight are read only to reach the port, then dropped.
      if (!r.u16(priority) || !r.u16(weight) || !r.u16(rec.port)) return base::Fail("SRV record cut short");
      if (auto s = r.name(rec.target); !s) return s;
      if (r.pos() > end) return base::Fail("SRV name runs past its record");
      break;
    }
    case kTXT: {
      size_t i = 0;
      // TXT data is a run of length-prefixed strings. Empty data gives no strings, and a zero
      // length byte gives one empty string.
      while (i < rdata.size()) {
        size_t n = static_cast<uint8_t>(rdata[i]);
        if (i + 1 + n > rdata.size()) return base::Fail("TXT string runs past its record");
        rec.txt.emplace_back(rdata.substr(i + 1, n));
        i += 1 + n;
      }
      break;
    }
    default:
      break;
  }
  // Puts the cursor right after this record's data, even when decoding read less or, for unknown
  // types, nothing.
  r.seek(end);
  return {};
}

}  // namespace

// 12-byte header: id, flags, question count, then zero answer, authority and additional counts.
std::string BuildQuery(const std::vector<Question>& questions) {
  std::string out;
  put16(out, 0);  // id
  put16(out, 0);  // flags: standard query
  put16(out, static_cast<uint16_t>(questions.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (const auto& q : questions) {
    putName(out, q.name);
    put16(out, q.type);
    // Class IN (1), with the top bit set to ask for a unicast response.
    put16(out, static_cast<uint16_t>(1 | (q.unicastResponse ? 0x8000 : 0)));
  }
  return out;
}

base::Result<Message> Parse(std::string_view packet) {
  Reader r(packet);
  Message m;
  uint16_t qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return base::Fail("mdns: header cut short");
  // Each question takes at least 5 bytes and each record 11: refuse counts
  // that the packet can't hold before reserving anything.
  size_t left = packet.size() - r.pos();
  // The products are taken in size_t so the sum of three 16-bit counts can't wrap. With 40 bytes
  // left, an of 4 needs 44 and is refused.
  if (size_t{qd} * 5 > left || (size_t{an} + ns + ar) * 11 > left) return base::Fail("mdns: counts exceed the packet");
  m.questions.reserve(qd);
  for (int i = 0; i < qd; ++i) {
    Question q;
    uint16_t cls;
    if (auto s = r.name(q.name); !s) return base::Errorf("mdns: question {}: {}", i, s.error().message());
    if (!r.u16(q.type) || !r.u16(cls)) return base::Errorf("mdns: question {}: cut short", i);
    q.unicastResponse = cls & 0x8000;
    m.questions.push_back(std::move(q));
  }
  // At most 3 × 65535, which fits in int.
  int records = an + ns + ar;
  m.answers.reserve(static_cast<size_t>(records));
  for (int i = 0; i < records; ++i) {
    Record rec;
    if (auto s = readRecord(r, rec); !s) return base::Errorf("mdns: record {}: {}", i, s.error().message());
    m.answers.push_back(std::move(rec));
  }
  return m;
}

}  // namespace mdns
