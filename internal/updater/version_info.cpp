// The PE version resource: DOS header, PE header, the resource directory
// (type 16, then the first name, then the first language) and the
// VS_VERSIONINFO tree below it. Every offset and length comes from the file,
// so each is checked against what was read before it is used.
#include "internal/updater/version_info.h"

#include <map>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/updater/updater.h"

namespace updater {

namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr size_t kMaxSections = 96;          // the loader's own limit
constexpr size_t kMaxDirectoryEntries = 4096;
constexpr size_t kMaxVersionResource = 0xFFFF;  // its length field has 16 bits
constexpr int kMaxDepth = 4;                    // root, StringFileInfo, table, string
constexpr uint32_t kFixedSignature = 0xFEEF04BD;

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

base::Error notPE() { return base::Error("it is not a Windows program"); }
base::Error damaged(std::string_view what) {
  return base::Error(fmt::format("its version resource is damaged ({})", what));
}

// readExactly reads n bytes at offset; a short read is the file's end.
base::Result<std::string> readExactly(const ReadAt& read, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = read(offset + got, out.data() + got, n - got);
    if (!r) return base::Fail(r.error());
    if (*r == 0) return base::Fail("the file ends early");
    got += *r;
  }
  return out;
}

struct Section {
  uint32_t va, rawSize, rawOffset;
};

class Image {
 public:
  explicit Image(const ReadAt& read) : read_(read) {}

  base::Status Open() {
    auto dos = readExactly(read_, 0, 64);
    if (!dos || dos->substr(0, 2) != "MZ") return base::Fail(notPE());
    uint32_t pe = u32(*dos, 0x3C);
    auto head = readExactly(read_, pe, 24);
    if (!head || head->substr(0, 4) != std::string_view("PE\0\0", 4)) return base::Fail(notPE());
    size_t sections = u16(*head, 6), optionalSize = u16(*head, 20);
    if (sections > kMaxSections) return base::Fail(notPE());
    auto optional = readExactly(read_, uint64_t{pe} + 24, optionalSize);
    if (!optional || optionalSize < 2) return base::Fail(notPE());
    size_t dirs;  // where the data directories start
    switch (u16(*optional, 0)) {
      case 0x10b: dirs = 96; break;   // PE32
      case 0x20b: dirs = 112; break;  // PE32+
      default: return base::Fail(notPE());
    }
    if (optionalSize < dirs || u32(*optional, dirs - 4) <= 2 || optionalSize < dirs + 3 * 8) {
      resourceSize_ = 0;  // no resource directory
    } else {
      resourceRva_ = u32(*optional, dirs + 16);
      resourceSize_ = u32(*optional, dirs + 20);
    }
    auto table = readExactly(read_, uint64_t{pe} + 24 + optionalSize, sections * 40);
    if (!table) return base::Fail(notPE());
    for (size_t i = 0; i < sections; ++i) {
      size_t at = i * 40;
      sections_.push_back({u32(*table, at + 12), u32(*table, at + 16), u32(*table, at + 20)});
    }
    return {};
  }

  bool HasResources() const { return resourceSize_ > 0 && resourceRva_ > 0; }
  uint32_t ResourceRva() const { return resourceRva_; }

  // Read gives n bytes at an address of the loaded image, from the section
  // whose file data holds all of them.
  base::Result<std::string> Read(uint32_t rva, size_t n) const {
    for (const auto& s : sections_) {
      if (rva < s.va) continue;
      uint64_t into = uint64_t{rva} - s.va;
      if (into + n > s.rawSize) continue;
      auto bytes = readExactly(read_, uint64_t{s.rawOffset} + into, n);
      if (!bytes) return base::Fail(damaged(bytes.error().message()));
      return bytes;
    }
    return base::Fail(damaged("an address outside the file"));
  }

 private:
  const ReadAt& read_;
  uint32_t resourceRva_ = 0, resourceSize_ = 0;
  std::vector<Section> sections_;
};

// entry finds, in the resource directory at offset (from the start of the
// resources), the entry with the numeric id, or the first entry when id is
// empty. Gives the entry's target: a subdirectory's offset with the high bit
// set, or a data entry's offset.
base::Result<std::optional<uint32_t>> entry(const Image& image, uint32_t offset, std::optional<uint32_t> id) {
  auto head = image.Read(image.ResourceRva() + offset, 16);
  if (!head) return base::Fail(head.error());
  size_t named = u16(*head, 12), ids = u16(*head, 14);
  if (named + ids > kMaxDirectoryEntries) return base::Fail(damaged("too many entries"));
  if (named + ids == 0) return std::optional<uint32_t>();
  auto entries = image.Read(image.ResourceRva() + offset + 16, (named + ids) * 8);
  if (!entries) return base::Fail(entries.error());
  if (!id) return std::optional<uint32_t>(u32(*entries, 4));
  // Named entries come first; a number is never among them.
  for (size_t i = named; i < named + ids; ++i) {
    if (u32(*entries, i * 8) == *id) return std::optional<uint32_t>(u32(*entries, i * 8 + 4));
  }
  return std::optional<uint32_t>();
}

constexpr uint32_t kSubdirectory = 0x80000000u;

// versionResource gives the bytes of the first RT_VERSION resource, or
// nothing when the file has none.
base::Result<std::optional<std::string>> versionResource(const Image& image) {
  if (!image.HasResources()) return std::optional<std::string>();
  uint32_t at = 0;
  std::optional<uint32_t> wanted = kResourceTypeVersion;
  for (int level = 0; level < 3; ++level) {
    auto next = entry(image, at, wanted);
    if (!next) return base::Fail(next.error());
    if (!*next) return std::optional<std::string>();
    bool directory = (**next & kSubdirectory) != 0;
    if (directory != (level < 2)) return base::Fail(damaged("a directory where data belongs, or the reverse"));
    at = **next & ~kSubdirectory;
    wanted.reset();  // the first name, then its first language
  }
  auto data = image.Read(image.ResourceRva() + at, 16);
  if (!data) return base::Fail(data.error());
  size_t size = std::min<size_t>(u32(*data, 4), kMaxVersionResource);
  auto bytes = image.Read(u32(*data, 0), size);
  if (!bytes) return base::Fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// utf8 converts UTF-16LE text, up to its first NUL; unpaired surrogates
// become U+FFFD.
std::string utf8(std::string_view b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t c = u16(b, i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size() && u16(b, i + 2) >= 0xDC00 && u16(b, i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u16(b, i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// One node of the VS_VERSIONINFO tree: a length, a value length, a type, a
// key (UTF-16, NUL-terminated), the value and the children, each aligned to
// four bytes from the start of the resource.
struct Node {
  std::string key;
  std::string_view value;  // as long as its value length says
  size_t valueAt = 0;      // offsets in the resource: the value, the children, the end
  size_t childrenAt = 0;
  size_t end = 0;
};

base::Result<Node> node(std::string_view res, size_t at, size_t end) {
  if (end - at < 6) return base::Fail(damaged("a node shorter than its header"));
  size_t length = u16(res, at), valueLength = u16(res, at + 2), type = u16(res, at + 4);
  if (length < 6 || length > end - at) return base::Fail(damaged("a node longer than its parent"));
  size_t nodeEnd = at + length;
  size_t k = at + 6;
  while (k + 1 < nodeEnd && u16(res, k) != 0) k += 2;
  if (k + 1 >= nodeEnd) return base::Fail(damaged("a key without its end"));
  Node n;
  n.key = utf8(res.substr(at + 6, k - (at + 6)));
  size_t valueAt = std::min(align4(k + 2), nodeEnd);
  // Text values are counted in characters, binary ones in bytes; some tools
  // count text in bytes too, so a string's text is read to the end of its
  // node and cut at its NUL.
  size_t valueBytes = type == 1 ? valueLength * 2 : valueLength;
  size_t valueEnd = std::min(valueAt + valueBytes, nodeEnd);
  n.value = res.substr(valueAt, valueEnd - valueAt);
  n.valueAt = valueAt;
  n.childrenAt = std::min(align4(valueEnd), nodeEnd);
  n.end = nodeEnd;
  return n;
}

struct Collector {
  std::string_view res;
  std::map<std::string, std::string> strings;
  std::optional<std::string> conflict;

  // walk visits the nodes between at and end; depth 1 holds StringFileInfo.
  base::Status walk(size_t at, size_t end, int depth, bool inStrings) {
    if (depth > kMaxDepth) return base::Fail(damaged("nested too deep"));
    while (at < end && end - at >= 6) {
      auto n = node(res, at, end);
      if (!n) return base::Fail(n.error());
      if (depth == 3 && inStrings) {
        // a string of a StringTable
        std::string text = utf8(res.substr(n->valueAt, n->end - n->valueAt));
        auto [it, added] = strings.emplace(n->key, text);
        if (!added && it->second != text && !conflict) conflict = n->key;
      } else if (depth < 3) {
        bool below = depth == 1 ? n->key == "StringFileInfo" : inStrings;
        if (depth == 0 || below) {
          if (auto s = walk(n->childrenAt, n->end, depth + 1, below); !s) return s;
        }
      }
      at = align4(n->end);
    }
    return {};
  }
};

}  // namespace

base::Result<VersionInfo> readVersionInfo(const ReadAt& read) {
  Image image(read);
  if (auto opened = image.Open(); !opened) return base::Fail(opened.error());
  auto res = versionResource(image);
  if (!res) return base::Fail(res.error());
  if (!*res) return base::Fail("it has no version resource");
  std::string_view blob = **res;
  auto root = node(blob, 0, blob.size());
  if (!root) return base::Fail(root.error());
  if (root->key != "VS_VERSION_INFO") return base::Fail(damaged("no VS_VERSION_INFO"));
  VersionInfo info;
  if (root->value.size() >= 52 && u32(root->value, 0) == kFixedSignature) {
    uint32_t ms = u32(root->value, 16), ls = u32(root->value, 20);
    info.FixedProductVersion = fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  }
  Collector c{blob, {}, {}};
  if (auto walked = c.walk(0, std::min<size_t>(u16(blob, 0), blob.size()), 0, false); !walked)
    return base::Fail(walked.error());
  if (c.conflict) return base::Errorf("its string tables disagree about {}", base::Quote(*c.conflict));
  info.ProductName = c.strings["ProductName"];
  info.FileDescription = c.strings["FileDescription"];
  info.ProductVersion = c.strings["ProductVersion"];
  return info;
}

base::Status checkSetupIdentity(const VersionInfo& info, std::string_view file, std::string_view manifestVersion,
                                std::string_view runningVersion) {
  if (info.ProductName != kSetupProductName || info.FileDescription != kSetupDescription)
    return base::Errorf("{} is not the setup program (product {}, description {})", file,
                        base::Quote(info.ProductName), base::Quote(info.FileDescription));
  for (const std::string& version : {info.ProductVersion, info.FixedProductVersion}) {
    if (version.empty() || compareVersions(version, manifestVersion) != 0)
      return base::Errorf("{} is version {}, not the manifest's {}", file, base::Quote(version),
                          base::Quote(manifestVersion));
  }
  if (compareVersions(info.ProductVersion, runningVersion) <= 0)
    return base::Errorf("{} is version {}, not newer than the running {}", file, base::Quote(info.ProductVersion),
                        runningVersion);
  return {};
}

}  // namespace updater
