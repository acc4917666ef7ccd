// Recent printer states, shared by the request handlers: frequent polling
// and back-to-back jobs send few queries, and a printer that never answers
// costs the wait once rather than on every job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/netstatus/query.h"

namespace netstatus {

class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  using Prober = std::function<Reading(const std::string& address, Language language, std::chrono::milliseconds)>;

  // An answer is reused for kFresh: a page polling every second then costs
  // the printer one query in three, while a roll that ran out shows within
  // a few seconds.
  static constexpr std::chrono::seconds kFresh{3};
  // A printer that has never answered (no status support, or a port that
  // refuses) is taken as silent for kSilentMemory without asking again, so
  // that the jobs of the next minute do not each wait the budget. A printer
  // that did answer before and is silent now (busy with a job on its one
  // connection, say) is asked again after kFresh like any other.
  static constexpr std::chrono::seconds kSilentMemory{60};

  explicit Cache(Prober prober = Query, std::function<Clock::time_point()> now = Clock::now);

  // Get gives the state of the printer at address, from memory or from a
  // query within budget. Handlers asking about the same printer at once
  // share one query.
  Reading Get(const std::string& address, Language language, std::chrono::milliseconds budget = kQueryBudget);

  struct Target {
    std::string address;
    Language language;
  };
  // GetAll asks every target at once, so the whole takes about one budget;
  // the readings come in the order of targets.
  std::vector<Reading> GetAll(const std::vector<Target>& targets, std::chrono::milliseconds budget = kQueryBudget);

  // Forget drops the remembered answer of address, so that the next Get
  // asks the printer (after a job, say); the silence of a printer that never
  // answered is kept.
  void Forget(const std::string& address);

 private:
  struct Entry {
    Language language = Language::kEscPos;
    Reading reading;
    Clock::time_point at{};
    bool known = false;         // reading holds an answer
    bool everAnswered = false;  // some query got a reply, at any time
    bool inFlight = false;
  };
  bool fresh(const Entry& e, Language language, Clock::time_point now) const;

  Prober prober_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable done_;
  std::map<std::string, Entry> entries_;
};

}  // namespace netstatus
