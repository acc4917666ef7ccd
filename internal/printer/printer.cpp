/*
 * Turns printer records into the JSON of printer lists. WriteJSONList emits an array by calling
 * WriteJSON for each record, and WriteJSON writes a fixed key order, leaving out the optional
 * string fields when they are empty.
 */
#include "internal/printer/printer.h"

#include "internal/jsonx/writer.h"

namespace printer {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Installed:
      return "windows";
    case Kind::Network:
      return "network";
  }
  // Reached only for a value outside the enum's two members; such a record's JSON then gets an
  // empty kind.
  return "";
}

void WriteJSON(jsonx::Writer& w, const Printer& p) {
  w.BeginObject();
  w.Key("name").String(p.Name);
  w.Key("kind").String(KindName(p.Kind));
  w.Key("port").String(p.Port);
  if (!p.Driver.empty()) w.Key("driver").String(p.Driver);
  w.Key("status").String(p.Status);
  w.Key("default").Bool(p.Default);
  if (!p.Address.empty()) w.Key("address").String(p.Address);
  if (!p.MAC.empty()) w.Key("mac").String(p.MAC);
  if (!p.Language.empty()) w.Key("language").String(p.Language);
  if (!p.State.empty()) w.Key("state").String(p.State);
  w.EndObject();
}

void WriteJSONList(jsonx::Writer& w, const std::vector<Printer>& list) {
  w.BeginArray();
  for (const auto& p : list) WriteJSON(w, p);
  w.EndArray();
}

}  // namespace printer
