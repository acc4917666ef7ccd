// The one printer record of every printer list, and the target that
// resolution gives for a print request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jsonx {
class Writer;
}

namespace printer {

// Kind says how the agent reaches a printer: through the system's spooler
// (an installed printer: a Windows printer, or a CUPS queue on Linux), or
// with raw bytes over TCP (a network printer).
enum class Kind { Installed, Network };

// KindName is a kind's name in JSON replies and log lines. An installed
// printer is "windows" on every platform: web pages and the tray match on
// these names, so they stay as callers know them.
std::string_view KindName(Kind kind);

struct Printer {
  std::string Name;
  printer::Kind Kind = printer::Kind::Installed;
  std::string Port;    // spooler port name, or host:port of a network printer
  std::string Driver;  // left out of the JSON when empty
  std::string Status;
  bool Default = false;
  std::string Address;  // left out of the JSON when empty
  std::string MAC;      // left out of the JSON when empty
  // The command language of a network printer: a pinned printer's setting,
  // or what a discovered one announced ("zpl", "escpos", …); left out of
  // the JSON when empty.
  std::string Language = {};
  // What a pinned network printer says of itself ("ready", "paper out",
  // ...), where the list asked it; left out of the JSON when empty. Its
  // initialiser lets the records' brace lists leave it out.
  std::string State = {};

  bool operator==(const Printer&) const = default;
};

// WriteJSON writes one record as a JSON object, keys in field order.
void WriteJSON(jsonx::Writer& w, const Printer& p);
// WriteJSONList writes an array of records ([] when empty).
void WriteJSONList(jsonx::Writer& w, const std::vector<Printer>& list);

// Target is where a print request goes.
struct Target {
  printer::Kind kind = printer::Kind::Installed;
  std::string name;     // the installed printer's name
  std::string address;  // host:port of a network printer

  bool operator==(const Target&) const = default;
};

}  // namespace printer
