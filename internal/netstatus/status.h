// What a network receipt or label printer says about itself: the status
// query of each printer language, the reading of its reply, and the texts a
// cashier sees when a job is refused or may have come out incomplete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace netstatus {

// The printer languages whose status can be asked on the raw port.
enum class Language { kEscPos, kZpl, kEpl, kTspl, kCpcl };

// ParseLanguage takes the lower-case names "escpos", "zpl", "epl", "tspl"
// and "cpcl"; nullopt for any other.
std::optional<Language> ParseLanguage(std::string_view name);
std::string_view LanguageName(Language language);

enum class State {
  kReady,
  kPaperNearEnd,
  kPaperOut,
  kCoverOpen,  // the print head is open, on label printers
  kOffline,    // paused, offline, or stopped by an error
  kRibbonOut,
  kUnknown,  // an answer that is not a status reply
  kSilent,   // no answer: refused, closed at once, or nothing in time
};

std::string_view StateName(State state);

// Blocking tells whether a job sent now would not come out: paper out,
// cover open, offline and ribbon out. A nearly empty roll still prints, and
// unknown or silent printers are given the benefit of the doubt.
bool Blocking(State state);

// QueryBytes is what is sent to ask a printer's status; empty when the
// language has no query usable over the network (nothing is sent then).
// None of the queries is something a printer would print.
std::string_view QueryBytes(Language language);

// ParseReply reads the bytes received so far: nullopt while a complete reply
// may still be coming, else the state (kUnknown for bytes that are not a
// status reply of the language).
std::optional<State> ParseReply(Language language, std::string_view reply);

// When a text is shown: before a job (it is refused), or after one that the
// printer took while the state arose.
enum class Moment { kBeforeJob, kAfterJob };

// StatusText is the sentence for the cashier, e.g. `printer "Kitchen" is out
// of paper` before a job and `printer "Kitchen" ran out of paper during the
// print; it may be incomplete` after one. Empty when there is nothing to say
// (a ready printer).
std::string StatusText(std::string_view printer, State state, Moment moment);

}  // namespace netstatus
