/*
 * Reads, writes and changes the agent's settings file, a JSON object kept in a fixed data
 * directory for each platform. Decode parses strictly and fills a Config that starts from Default,
 * so missing keys keep their defaults. Encode (for the file) and WriteJSON (for replies) share
 * writeFields. LoadFrom and SaveTo take fileLock shared and exclusive, while UpdateAt holds
 * updateLock across a whole load, change and save, so two updates of this process cannot
 * interleave.
 */
#include "internal/config/config.h"

#include <mutex>
#include <shared_mutex>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/jsonx/writer.h"

namespace config {

namespace {

// Guards each Load (shared) and each Save (exclusive) of this process.
std::shared_mutex& fileLock() {
  static std::shared_mutex mu;
  return mu;
}

// Serialises whole load-change-save sequences (Update).
std::mutex& updateLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string DefaultUpdateURL() { return std::string("https://") + TOVRIN_UPDATE_HOST + "/downloads/print-agent/latest.json"; }

Config Default() {
  Config c;
  c.UpdateURL = DefaultUpdateURL();
  // An empty list rather than none: the list writes as [] for allowed_origins, while none would
  // write null.
  c.AllowedOrigins.emplace();
  return c;
}

std::string DataDir() {
#ifdef _WIN32
  return "C:\\ProgramData\\Tovrin\\PrintAgent";
#else
  return "/var/lib/tovrin/print-agent";
#endif
}

std::string Path() { return base::JoinPath(DataDir(), "config.json"); }

std::string_view CanonicalLanguage(std::string_view name) {
  // An empty name means the first entry of kLanguages. A name that differs only in case returns
  // the table's own spelling, and no match returns an empty view, which CheckPrinterKeys turns
  // into an error.
  if (name.empty()) return kLanguages[0];
  for (auto l : kLanguages)
    if (base::EqualFold(l, name)) return l;
  return {};
}

base::Status CheckPrinterKeys(const PinnedPrinter& p) {
  if (CanonicalLanguage(p.Language).empty()) return base::Fail("language must be one of escpos, zpl, epl, tspl, cpcl");
  // A dpi of 0 means unset and skips the range check.
  if (p.Dpi != 0 && (p.Dpi < kMinDpi || p.Dpi > kMaxDpi))
    return base::Errorf("dpi must be from {} to {}", kMinDpi, kMaxDpi);
  if (p.WidthDots < 0 || p.WidthDots > kMaxWidthDots)
    return base::Errorf("width_dots must be from 1 to {}", kMaxWidthDots);
  return {};
}

base::Status UnmarshalPinned(const jsonx::Value& v, PinnedPrinter* out) {
  // A bare string is the address alone. Bare records that form, so that Encode can write it back
  // as a string.
  if (v.isString()) {
    *out = PinnedPrinter{v.text, ""};
    out->Bare = true;
    return {};
  }
  // Decoded into a local record, so out stays untouched when a field fails.
  PinnedPrinter p;
  if (!v.isObject() && !v.isNull())
    return base::Errorf("json: a network printer must be an address string or an object, not {}",
                        jsonx::TypeName(v));
  auto s = jsonx::DecodeObject(v, {jsonx::StringField("address", &p.Address), jsonx::StringField("mac", &p.MAC),
                                   jsonx::StringField("language", &p.Language), jsonx::Int64Field("dpi", &p.Dpi),
                                   jsonx::Int64Field("width_dots", &p.WidthDots)});
  if (!s) return s;
  *out = std::move(p);
  return {};
}

base::Result<Config> Decode(std::string_view text) {
  // Text after the settings object means the file is not what we wrote:
  // read it as broken, like any other decoding error.
  auto doc = jsonx::Parse(text, jsonx::Trailing::Refuse);
  if (!doc) return base::Fail(doc.error());
  Config c = Default();
  auto pinned = [&c](const jsonx::Value& v) -> base::Status {
    if (v.isNull()) {
      // null empties the map of pinned printers.
      c.NetworkPrinters.clear();
      return {};
    }
    if (!v.isObject()) return base::Fail(jsonx::TypeError("network_printers", "an object", v));
    for (const auto& [name, value] : v.members) {
      PinnedPrinter p;
      if (auto s = UnmarshalPinned(value, &p); !s) return s;
      // A later member with the same name replaces the earlier one.
      c.NetworkPrinters[name] = std::move(p);
    }
    return {};
  };
  auto s = jsonx::DecodeObject(*doc, {
                                         jsonx::StringField("default_printer", &c.DefaultPrinter),
                                         jsonx::CustomField("network_printers", pinned, true),
                                         jsonx::BoolField("enable_discovery", &c.EnableDiscovery),
                                         jsonx::Int64Field("receipt_width_dots", &c.ReceiptWidthDots),
                                         jsonx::BoolField("auto_update", &c.AutoUpdate),
                                         jsonx::StringField("update_url", &c.UpdateURL),
                                         jsonx::StringListField("allowed_origins", &c.AllowedOrigins),
                                         jsonx::CustomField("printer_status",
                                                            [&c](const jsonx::Value& v) -> base::Status {
                                                              // PrinterStatus stays unset unless the key is
                                                              // present, so Encode writes it back only then.
                                                              if (v.type != jsonx::Value::Type::Bool)
                                                                return base::Fail(jsonx::TypeError(
                                                                    "printer_status", "a boolean", v));
                                                              c.PrinterStatus = v.boolean;
                                                              return {};
                                                            }),
                                     });
  if (!s) return base::Fail(s.error());
  // A width of 0 or below, for instance -5, becomes kDefaultReceiptWidthDots.
  if (c.ReceiptWidthDots <= 0) c.ReceiptWidthDots = kDefaultReceiptWidthDots;
  return c;
}

namespace {

// writeFields writes the file's keys, in the record's order, into an open
// object. The file keeps a bare address text as one; a reply shows every
// pinned printer as an object.
void writeFields(jsonx::Writer& w, const Config& c, bool file) {
  w.Key("default_printer").String(c.DefaultPrinter);
  w.Key("network_printers").BeginObject();
  for (const auto& [name, p] : c.NetworkPrinters) {
    w.Key(name);
    // A bare address goes back to the file as a string only while nothing else is set on it. Once
    // it gains a mac, language, dpi or width, it is written as an object.
    if (file && p.Bare && p.MAC.empty() && p.Language.empty() && p.Dpi == 0 && p.WidthDots == 0) {
      w.String(p.Address);
      continue;
    }
    w.BeginObject();
    w.Key("address").String(p.Address);
    if (!p.MAC.empty()) w.Key("mac").String(p.MAC);
    if (!p.Language.empty()) w.Key("language").String(p.Language);
    if (p.Dpi != 0) w.Key("dpi").Int(p.Dpi);
    if (p.WidthDots != 0) w.Key("width_dots").Int(p.WidthDots);
    w.EndObject();
  }
  w.EndObject();
  w.Key("enable_discovery").Bool(c.EnableDiscovery);
  w.Key("receipt_width_dots").Int(c.ReceiptWidthDots);
  w.Key("auto_update").Bool(c.AutoUpdate);
  w.Key("update_url").String(c.UpdateURL);
  w.Key("allowed_origins");
  if (c.AllowedOrigins)
    w.StringList(*c.AllowedOrigins);
  else
    w.Null();
}

}  // namespace

void WriteJSON(jsonx::Writer& w, const Config& c) {
  w.BeginObject();
  writeFields(w, c, /*file=*/false);
  // A reply always carries printer_status (from PrinterStatusOn) and managed. The file never holds
  // managed, and holds printer_status only when it is set.
  w.Key("printer_status").Bool(PrinterStatusOn(c));
  w.Key("managed").StringList(c.Managed);
  w.EndObject();
}

std::string Encode(const Config& c) {
  jsonx::Writer w(/*indent=*/true);
  w.BeginObject();
  writeFields(w, c, /*file=*/true);
  if (c.PrinterStatus) w.Key("printer_status").Bool(*c.PrinterStatus);
  w.EndObject();
  return w.Take();
}


Config LoadFrom(const std::string& path) {
  // With the shared lock, loads of this process run together but never during a save. A missing or
  // unreadable file and broken text both give Default, with no error.
  std::shared_lock lock(fileLock());
  auto text = base::ReadFile(path);
  if (!text) return Default();
  auto c = Decode(*text);
  if (!c) return Default();
  return std::move(*c);
}

base::Status SaveTo(const Config& c, const std::string& path) {
  std::unique_lock lock(fileLock());
  if (auto s = base::MakeDirs(base::DirName(path)); !s) return s;
  // Every save uses the same temporary name; the exclusive lock keeps two saves of this process
  // from writing it at once.
  std::string tmp = path + ".tmp";
  // Flushed before and after the rename, so that a power cut leaves either
  // the old settings or the new ones, never an empty or torn file.
  if (auto s = base::WriteFile(tmp, Encode(c), base::Flush::kToDisk); !s) {
    // A half-written file is of no use to anyone, and on a full disk it
    // holds the space that the next attempt needs.
    (void)base::RemoveFile(tmp);
    return s;
  }
  return base::RenameFile(tmp, path, base::Flush::kToDisk);
}

base::Status Save(const Config& c) { return SaveTo(c, Path()); }

base::Result<Config> UpdateAt(const std::string& path, const std::function<bool(Config&)>& change) {
  // The lock is held across load, change and save, so a second Update starts from the first one's
  // result instead of overwriting it.
  std::lock_guard lock(updateLock());
  Config c = LoadFrom(path);
  // change returns false to skip the save, and the loaded settings come back unchanged.
  if (!change(c)) return c;
  // When saving fails, the caller gets the error and not the changed settings.
  if (auto s = SaveTo(c, path); !s) return base::Fail(s.error());
  return c;
}

base::Result<Config> Update(const std::function<bool(Config&)>& change) { return UpdateAt(Path(), change); }

}  // namespace config
