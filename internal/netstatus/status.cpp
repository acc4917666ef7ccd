// Status queries and replies, from the makers' programming manuals:
//
// ESC/POS: "DLE EOT n — transmit real-time status" (ESC/POS command
//   reference, and the TM-T88 and TM-U220 technical references). n = 1 printer
//   status (bit 3 offline), n = 2 offline cause (bit 2 cover open, bit 5
//   stopped by paper end, bit 6 error), n = 4 roll paper sensor (bits 2-3
//   near end, bits 5-6 paper end). In every reply bit 1 and bit 4 are fixed
//   on and bits 0 and 7 fixed off. Up to eight real-time commands may be sent
//   at once; each is answered by one byte, in order.
// ZPL: "~HS — Host Status Return" (ZPL II Programming Guide). Three strings,
//   each <STX>…<ETX><CR><LF>: string 1 "aaa,b,c,dddd,eee,f,g,h,iii,j,k,l"
//   with b paper out, c pause and l over temperature; string 2
//   "mmm,n,o,p,q,…" with o head up and p ribbon out; string 3 "xxxx,y".
//   Newer firmware sends nothing while the media or ribbon is out or the head
//   is open, which reads as silent here.
// TSPL: "<ESC>!? — status polling" (TSPL/TSPL2 programming manual). One byte:
//   bit 0 head opened, 1 paper jam, 2 out of paper, 3 out of ribbon, 4 pause,
//   5 printing, 6 cover opened, 7 temperature out of range; 0 is ready.
// CPCL: "ESC h — Get Printer Status" (Mobile Printer CPCL Programming
//   Manual, status/information chapter). One byte: bit 0 busy, 1 out of
//   paper, 2 latch (head) open, 3 battery low, 4 printer reset; the others
//   are not used.
// EPL: its status report, "^ee — immediate error report" (EPL programming
//   guide), is answered on the serial or USB port only; nothing is sent over
//   the network and the state is unknown.
#include "internal/netstatus/status.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace netstatus {

namespace {

constexpr std::array<std::pair<Language, std::string_view>, 5> kLanguages{{
    {Language::kEscPos, "escpos"},
    {Language::kZpl, "zpl"},
    {Language::kEpl, "epl"},
    {Language::kTspl, "tspl"},
    {Language::kCpcl, "cpcl"},
}};

// The conditions a reply may report; several may hold at once, and the one
// shown is the first the cashier should deal with (see pick).
struct Flags {
  bool coverOpen = false, paperOut = false, ribbonOut = false, offline = false, nearEnd = false;
};

// An open cover or head comes first: with it open the paper sensor reads
// "out" as well, and closing it is the first thing to do.
State pick(const Flags& f) {
  if (f.coverOpen) return State::kCoverOpen;
  if (f.paperOut) return State::kPaperOut;
  if (f.ribbonOut) return State::kRibbonOut;
  if (f.offline) return State::kOffline;
  if (f.nearEnd) return State::kPaperNearEnd;
  return State::kReady;
}

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

std::optional<State> parseEscPos(std::string_view r) {
  if (r.size() < 3) {
    // Every byte so far must look like a status byte, or waiting is pointless.
    for (size_t i = 0; i < r.size(); ++i)
      if ((byteAt(r, i) & 0x93) != 0x12) return State::kUnknown;
    return std::nullopt;
  }
  if (r.size() > 3) return State::kUnknown;
  for (size_t i = 0; i < 3; ++i)
    if ((byteAt(r, i) & 0x93) != 0x12) return State::kUnknown;
  const uint8_t printer = byteAt(r, 0), cause = byteAt(r, 1), paper = byteAt(r, 2);
  Flags f;
  f.coverOpen = cause & 0x04;
  f.paperOut = (cause & 0x20) || (paper & 0x60);
  f.offline = (printer & 0x08) || (cause & 0x40);
  f.nearEnd = paper & 0x0c;
  return pick(f);
}

// flag reads a ZPL "0"/"1" field; nullopt for anything else.
std::optional<bool> flag(std::string_view field) {
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A ~HS reply is a few dozen bytes; more without three strings is not one.
constexpr size_t kZplMaxReply = 512;

std::optional<State> parseZpl(std::string_view r) {
  std::vector<std::string_view> frames;
  size_t i = 0;
  while (frames.size() < 3) {
    while (i < r.size() && (r[i] == '\r' || r[i] == '\n')) ++i;
    if (i == r.size()) break;
    if (r[i] != '\x02') return State::kUnknown;
    size_t end = r.find('\x03', i + 1);
    if (end == std::string_view::npos) break;
    std::string_view body = r.substr(i + 1, end - i - 1);
    if (body.find('\x02') != std::string_view::npos) return State::kUnknown;
    frames.push_back(body);
    i = end + 1;
  }
  if (frames.size() < 3) return r.size() > kZplMaxReply ? std::optional(State::kUnknown) : std::nullopt;

  auto one = splitFields(frames[0]), two = splitFields(frames[1]);
  if (one.size() < 3 || two.size() < 4) return State::kUnknown;
  auto paperOut = flag(one[1]), paused = flag(one[2]), headUp = flag(two[2]), ribbonOut = flag(two[3]);
  if (!paperOut || !paused || !headUp || !ribbonOut) return State::kUnknown;
  Flags f;
  f.paperOut = *paperOut;
  f.offline = *paused || (one.size() >= 12 && one[11] == "1");  // over temperature stops the printer
  f.coverOpen = *headUp;
  f.ribbonOut = *ribbonOut;
  return pick(f);
}

std::optional<State> parseTspl(std::string_view r) {
  if (r.empty()) return std::nullopt;
  if (r.size() > 1) return State::kUnknown;  // the reply is one lone byte
  const uint8_t b = byteAt(r, 0);
  Flags f;
  f.coverOpen = b & 0x41;  // head opened, cover opened
  f.paperOut = b & 0x04;
  f.ribbonOut = b & 0x08;
  f.offline = b & 0x92;  // paper jam, pause, temperature
  return pick(f);
}

std::optional<State> parseCpcl(std::string_view r) {
  if (r.empty()) return std::nullopt;
  if (r.size() > 1) return State::kUnknown;
  const uint8_t b = byteAt(r, 0);
  if (b & 0xe0) return State::kUnknown;  // bits the manual leaves unused
  Flags f;
  f.paperOut = b & 0x02;
  f.coverOpen = b & 0x04;
  return pick(f);  // busy, low battery and reset still print
}

}  // namespace

std::optional<Language> ParseLanguage(std::string_view name) {
  for (const auto& [language, text] : kLanguages)
    if (text == name) return language;
  return std::nullopt;
}

std::string_view LanguageName(Language language) {
  for (const auto& [l, text] : kLanguages)
    if (l == language) return text;
  return "?";
}

std::string_view StateName(State state) {
  switch (state) {
    case State::kReady:
      return "ready";
    case State::kPaperNearEnd:
      return "paper near end";
    case State::kPaperOut:
      return "paper out";
    case State::kCoverOpen:
      return "cover open";
    case State::kOffline:
      return "offline";
    case State::kRibbonOut:
      return "ribbon out";
    case State::kUnknown:
      return "unknown";
    case State::kSilent:
      return "silent";
  }
  return "?";
}

bool Blocking(State state) {
  switch (state) {
    case State::kPaperOut:
    case State::kCoverOpen:
    case State::kOffline:
    case State::kRibbonOut:
      return true;
    default:
      return false;
  }
}

std::string_view QueryBytes(Language language) {
  using namespace std::string_view_literals;
  switch (language) {
    case Language::kEscPos:
      return "\x10\x04\x01\x10\x04\x02\x10\x04\x04"sv;
    case Language::kZpl:
      return "~HS"sv;
    case Language::kTspl:
      return "\x1b!?"sv;
    case Language::kCpcl:
      return "\x1bh"sv;
    case Language::kEpl:
      return {};
  }
  return {};
}

std::optional<State> ParseReply(Language language, std::string_view reply) {
  switch (language) {
    case Language::kEscPos:
      return parseEscPos(reply);
    case Language::kZpl:
      return parseZpl(reply);
    case Language::kTspl:
      return parseTspl(reply);
    case Language::kCpcl:
      return parseCpcl(reply);
    case Language::kEpl:
      return State::kUnknown;
  }
  return State::kUnknown;
}

std::string StatusText(std::string_view printer, State state, Moment moment) {
  const bool after = moment == Moment::kAfterJob;
  std::string_view what;
  switch (state) {
    case State::kPaperNearEnd:
      return fmt::format("printer \"{}\" is nearly out of paper", printer);
    case State::kPaperOut:
      what = after ? "ran out of paper" : "is out of paper";
      break;
    case State::kCoverOpen:
      what = after ? "had its cover opened" : "has its cover open";
      break;
    case State::kOffline:
      what = after ? "went offline" : "is offline";
      break;
    case State::kRibbonOut:
      what = after ? "ran out of ribbon" : "is out of ribbon";
      break;
    default:
      return {};  // ready, or nothing a cashier could act on
  }
  if (after) return fmt::format("printer \"{}\" {} during the print; it may be incomplete", printer, what);
  return fmt::format("printer \"{}\" {}", printer, what);
}

}  // namespace netstatus
