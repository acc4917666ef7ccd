// Asking one network printer for its state on a short connection of its
// own, apart from any print job.
#pragma once

#include <chrono>
#include <string>

#include "internal/netstatus/status.h"

namespace netstatus {

// kQueryBudget bounds connect, send and reply together. A printer on the
// shop's network answers a status query in a few milliseconds, and one on
// Wi-Fi that dozes between packets within about 100-200 ms; 300 ms leaves
// room for that while a cashier never notices the wait before a receipt.
inline constexpr std::chrono::milliseconds kQueryBudget{300};

struct Reading {
  State state = State::kUnknown;
  // For silent and unknown readings, why: "status query: ..." naming a
  // refused or failed connection, a close without an answer, or the budget
  // running out. Empty otherwise.
  std::string detail;
};

// Query asks the printer at address ("host:port") in its language, on a new
// connection that is closed again before returning.
Reading Query(const std::string& address, Language language, std::chrono::milliseconds budget = kQueryBudget);

}  // namespace netstatus
