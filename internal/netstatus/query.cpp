// The status prober: one query, one reply, one connection.
#include "internal/netstatus/query.h"

#include <fmt/format.h>

#include "internal/netstatus/exchange_internal.h"

namespace netstatus {

namespace {

// A few leading bytes of a reply that is not understood, for the log.
std::string hexPrefix(std::string_view bytes) {
  // Up to 16 bytes as spaced hex pairs. A 20-byte reply gives 16 pairs and then an ellipsis.
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < 16; ++i)
    out += fmt::format("{}{:02x}", i ? " " : "", static_cast<unsigned char>(bytes[i]));
  if (bytes.size() > 16) out += " …";
  return out;
}

}  // namespace

// A language with no query bytes gives kUnknown without opening a connection.
Reading Query(const std::string& address, Language language, std::chrono::milliseconds budget) {
  const std::string_view query = QueryBytes(language);
  if (query.empty())
    return {State::kUnknown, fmt::format("status query: {} printers have none on the network", LanguageName(language))};

  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::optional<State> parsed;
  // ParseReply returns nullopt while the reply may still grow, so exchange keeps reading. Any
  // value, kUnknown included, stops it.
  auto got = exchange(address, query, deadline, [&](std::string_view reply) {
    parsed = ParseReply(language, reply);
    return parsed.has_value();
  });
  switch (got.ending) {
    case Ending::kComplete:
      // parsed always holds a value here, because done returns true only after storing one.
      if (*parsed == State::kUnknown)
        return {State::kUnknown, fmt::format("status query: not a status reply: {}", hexPrefix(got.reply))};
      return {*parsed, {}};
    // No connection, or the query could not be sent: silent, with exchange's error text.
    case Ending::kDialFailed:
    case Ending::kSendFailed:
      return {State::kSilent, "status query: " + got.error};
    case Ending::kTimedOut:
    case Ending::kClosed:
      break;
  }
  // Bytes arrived but never parsed, so the printer answered something it did not finish: unknown
  // rather than silent.
  if (!got.reply.empty())
    return {State::kUnknown, fmt::format("status query: incomplete reply: {}", hexPrefix(got.reply))};
  if (got.ending == Ending::kClosed) return {State::kSilent, "status query: connection closed without an answer"};
  return {State::kSilent, fmt::format("status query: no answer within {} ms", budget.count())};
}

}  // namespace netstatus
