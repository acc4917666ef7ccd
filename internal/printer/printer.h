// The one printer record of every printer list, and the target that
// resolution gives for a print request.
#pragma once

#include <string>
#include <vector>

namespace jsonx {
class Writer;
}

namespace printer {

inline constexpr const char* kKindWindows = "windows";
inline constexpr const char* kKindNetwork = "network";

struct Printer {
  std::string Name;
  std::string Kind;    // "windows" or "network"
  std::string Port;    // Windows port name, or host:port of a network printer
  std::string Driver;  // left out of the JSON when empty
  std::string Status;
  bool Default = false;
  std::string Address;  // left out of the JSON when empty
  std::string MAC;      // left out of the JSON when empty

  bool operator==(const Printer&) const = default;
};

// WriteJSON writes one record as a JSON object, keys in field order.
void WriteJSON(jsonx::Writer& w, const Printer& p);
// WriteJSONList writes an array of records ([] when empty).
void WriteJSONList(jsonx::Writer& w, const std::vector<Printer>& list);

// Target is where a print request goes.
struct Target {
  std::string kind;     // "windows" or "network"
  std::string name;     // Windows printer name, for kind "windows"
  std::string address;  // host:port, for kind "network"

  bool operator==(const Target&) const = default;
};

}  // namespace printer
