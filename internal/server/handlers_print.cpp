// The print routes: one label image, several as one job, the test page, and
// raw printer data in hexadecimal by POST to "/".
#include <optional>

#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/logx/logx.h"
#include "internal/printing/printing.h"
#include "internal/server/decode.h"
#include "internal/server/routes.h"
#include "internal/server/server.h"

namespace server {

namespace {

constexpr double kDefaultWidthMM = 50;
constexpr double kDefaultHeightMM = 25;

double orDefault(double mm, double fallback) { return mm > 0 ? mm : fallback; }

void replyOK(Response& res) {
  res.status = 200;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "OK";
}

// decodeBody reads the body's first JSON value into the fields. Strings
// are unescaped in the body itself: text fields view the body.
base::Status decodeBody(const Request& req, const std::vector<jsonx::Field>& fields, jsonx::Trailing trailing) {
  auto value = jsonx::ParseInPlace(req.body, trailing);
  if (!value) return base::Fail(value.error());
  return jsonx::DecodeObject(*value, fields);
}

// ditherField reads the optional "dither" key: a mode's name, checked
// once the body is decoded (ditherMode).
jsonx::Field ditherField(std::string* name) { return jsonx::StringField("dither", name); }

std::optional<printing::Dither> ditherMode(Response& res, const std::string& name) {
  printing::Dither mode;
  if (printing::ParseDither(name, &mode)) return mode;
  writeErr(res, 400,
           base::Error(
               fmt::format("unknown dither {}: use threshold, floyd-steinberg, atkinson or bayer", base::Quote(name))));
  return std::nullopt;
}

// Speaks is what a printer named by its address speaks, from the optional
// "language" and "dpi" keys; a pinned printer speaks as its settings say.
struct Speaks {
  std::string language;
  std::optional<int64_t> dpi;

  std::vector<jsonx::Field> fields() {
    return {jsonx::StringField("language", &language), jsonx::CustomField("dpi", [this](const jsonx::Value& v) {
              int64_t n = 0;
              if (auto s = jsonx::Int64Field("dpi", &n).set(v); !s) return s;
              dpi = n;
              return base::Status{};
            })};
  }
  // check answers 400 for a language or dpi that no printer speaks.
  bool check(Response& res) const {
    config::PinnedPrinter p;
    p.Language = language;
    p.Dpi = !dpi ? 0 : *dpi == 0 ? -1 : *dpi;  // 0 given is out of range, not unset
    if (auto s = config::CheckPrinterKeys(p); !s) {
      writeErr(res, 400, s.error());
      return false;
    }
    return true;
  }
  printing::ImageJob job(double widthMM, double heightMM, printing::Dither dither) const {
    const std::string canonical = language.empty() ? "" : std::string(config::CanonicalLanguage(language));
    return {widthMM, heightMM, dither, canonical, dpi.value_or(0)};
  }
};

std::vector<jsonx::Field> operator+(std::vector<jsonx::Field> a, std::vector<jsonx::Field> b) {
  a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  return a;
}

// decodeImage decodes base64 text that views the request's body, in place.
base::Result<std::string_view> decodeImage(const Request& req, std::string_view text) {
  if (text.empty()) return decodeBase64InPlace(nullptr, 0);
  char* at = req.body.data() + (text.data() - req.body.data());
  return decodeBase64InPlace(at, text.size());
}

// openOrReply opens the requested printer, or answers why it doesn't
// resolve.
std::unique_ptr<printing::Destination> openOrReply(Response& res, printing::Printing& printing,
                                                   const std::string& requested, const config::Config& settings) {
  auto destination = printing.Open(requested, settings);
  if (!destination) {
    writeErr(res, 400, destination.error());
    return nullptr;
  }
  return std::move(*destination);
}

// failStatus answers a print that failed: 503 when its images had to wait
// too long for memory (the client may try again) or when the printer itself
// said it can't print (the cashier can see to it), else 500.
int failStatus(const base::Error& err) {
  return err.message() == printing::kImagesBusy || printing::IsUnavailable(err) ? 503 : 500;
}

}  // namespace

void handlePrintImage(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  if (req.method != "POST") return notFound(res);
  std::string printerText, ditherName;
  std::string_view data;
  double width = 0, height = 0;
  Speaks speaks;
  auto decoded =
      decodeBody(req,
                 std::vector<jsonx::Field>{jsonx::StringField("printer", &printerText), jsonx::TextField("data", &data),
                                           jsonx::DoubleField("width_mm", &width),
                                           jsonx::DoubleField("height_mm", &height), ditherField(&ditherName)} +
                     speaks.fields(),
                 jsonx::Trailing::Ignore);
  if (!decoded) return writeErr(res, 400, decoded.error());
  auto dither = ditherMode(res, ditherName);
  if (!dither || !speaks.check(res)) return;

  auto image = decodeImage(req, data);
  if (!image) return writeErr(res, 400, base::Error("invalid base64 image data: " + image.error().message()));
  if (image->empty()) return writeErr(res, 400, base::Error("invalid base64 image data: empty image"));

  auto destination = openOrReply(res, printing, printerText, settings);
  if (!destination) return;
  auto printed = destination->PrintImages(
      {*image}, speaks.job(orDefault(width, kDefaultWidthMM), orDefault(height, kDefaultHeightMM), *dither));
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  replyOK(res);
}

void handlePrintImagesBatch(const Request& req, Response& res, const config::Config& settings,
                            printing::Printing& printing) {
  if (req.method != "POST") return notFound(res);
  std::string printerText, ditherName;
  std::optional<std::vector<std::string_view>> encoded;
  double width = 0, height = 0;
  Speaks speaks;
  auto decoded = decodeBody(
      req,
      std::vector<jsonx::Field>{jsonx::StringField("printer", &printerText), jsonx::TextListField("images", &encoded),
                                jsonx::DoubleField("width_mm", &width), jsonx::DoubleField("height_mm", &height),
                                ditherField(&ditherName)} +
          speaks.fields(),
      jsonx::Trailing::Ignore);
  if (!decoded) return writeErr(res, 400, decoded.error());
  auto dither = ditherMode(res, ditherName);
  if (!dither || !speaks.check(res)) return;
  if (!encoded || encoded->empty()) return writeErr(res, 400, base::Error("no images provided"));

  // Nothing is printed unless every image decodes.
  std::vector<std::string_view> images;
  images.reserve(encoded->size());
  for (size_t i = 0; i < encoded->size(); ++i) {
    auto image = decodeImage(req, (*encoded)[i]);
    if (!image)
      return writeErr(res, 400, base::Error(fmt::format("invalid image at index {}: {}", i, image.error().message())));
    if (image->empty())
      return writeErr(res, 400, base::Error(fmt::format("invalid image at index {}: empty image", i)));
    images.push_back(*image);
  }

  auto destination = openOrReply(res, printing, printerText, settings);
  if (!destination) return;
  auto printed = destination->PrintImages(
      images, speaks.job(orDefault(width, kDefaultWidthMM), orDefault(height, kDefaultHeightMM), *dither));
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  logx::Logf("/print-images-batch OK \u2014 {} label(s)", images.size());
  replyOK(res);
}

void handleTestPrint(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  std::string printerText, ditherName;
  double width = 0, height = 0;
  Speaks speaks;
  // The body is optional, but one that was sent is read as on every other
  // route: a body that doesn't decode would otherwise print on the query's
  // or the default printer, which is not the printer it asked for.
  if (req.method == "POST" && !base::TrimSpace(req.body).empty()) {
    auto decoded = decodeBody(
        req,
        std::vector<jsonx::Field>{jsonx::StringField("printer", &printerText), jsonx::DoubleField("width_mm", &width),
                                  jsonx::DoubleField("height_mm", &height), ditherField(&ditherName)} +
            speaks.fields(),
        jsonx::Trailing::Ignore);
    if (!decoded) return writeErr(res, 400, decoded.error());
  }
  // A mode that was given must be one we know, though.
  auto dither = ditherMode(res, ditherName);
  if (!dither || !speaks.check(res)) return;
  if (printerText.empty()) printerText = req.QueryValue("printer");
  if (printerText.empty()) printerText = settings.DefaultPrinter;

  auto destination = openOrReply(res, printing, printerText, settings);
  if (!destination) return;
  width = orDefault(width, kDefaultWidthMM);
  height = orDefault(height, kDefaultHeightMM);

  // The test page goes the way of a web page's image: at the label size on
  // an installed printer or a network label printer, as a raster at the
  // receipt width on a network receipt printer.
  auto page = destination->TestPage(width, height);
  if (!page) return writeErr(res, 500, page.error());
  logx::Logf("/test-print \u2192 {} {}", printer::KindName(destination->Kind()), destination->Label());
  auto printed = destination->PrintImages({*page}, speaks.job(width, height, *dither));
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  replyOK(res);
}

void handleRaw(const Request& req, Response& res, const config::Config& settings, printing::Printing& printing) {
  if (req.path != "/" || req.method != "POST") return notFound(res);
  std::string printerText, hex;
  auto decoded = decodeBody(req, {jsonx::StringField("printer", &printerText), jsonx::StringField("data", &hex)},
                            jsonx::Trailing::Refuse);
  if (!decoded) return writeErr(res, 400, decoded.error());

  auto data = decodeHex(base::TrimSpace(hex));
  if (!data) return writeErr(res, 400, base::Error("invalid hex data: " + data.error().message()));
  if (data->empty()) return writeErr(res, 400, base::Error("invalid hex data: no data"));

  auto destination = openOrReply(res, printing, printerText, settings);
  if (!destination) return;
  auto printed = destination->PrintRaw(*data);
  // Raw data takes no image memory: only the printer's own report is a 503.
  if (!printed) return writeErr(res, printing::IsUnavailable(printed.error()) ? 503 : 500, printed.error());
  replyOK(res);
}

}  // namespace server
