// The print routes: one label image, several as one job, the test page, and
// raw printer data in hexadecimal by POST to "/".
#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/base/text.h"
#include "internal/jsonx/decode.h"
#include "internal/logx/logx.h"
#include "internal/imaging/codec.h"
#include "internal/printing/image_budget.h"
#include "internal/netprinter/netprint.h"
#include "internal/escpos/raster_stream.h"
#include "internal/printer/resolve.h"
#include "internal/printing/resolve.h"
#include "internal/spooler/spooler.h"
#include "internal/testpage/testpage.h"
#include "internal/server/decode.h"
#include "internal/printing/delivery.h"
#include "internal/server/print.h"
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
  if (!value) return std::unexpected(value.error());
  return jsonx::DecodeObject(*value, fields);
}

// ditherField reads the optional "dither" key: a mode's name, checked
// once the body is decoded (ditherMode).
jsonx::Field ditherField(std::string* name) { return jsonx::StringField("dither", name); }

std::optional<escpos::Dither> ditherMode(Response& res, const std::string& name) {
  escpos::Dither mode;
  if (escpos::ParseDither(name, &mode)) return mode;
  writeErr(res, 400,
           base::Error(fmt::format("unknown dither {}: use threshold, floyd-steinberg, atkinson or bayer",
                                   base::Quote(name))));
  return std::nullopt;
}

// decodeImage decodes base64 text that views the request's body, in place.
base::Result<std::string_view> decodeImage(const Request& req, std::string_view text) {
  if (text.empty()) return decodeBase64InPlace(nullptr, 0);
  char* at = req.body.data() + (text.data() - req.body.data());
  return decodeBase64InPlace(at, text.size());
}

// Print the resolved target, or answer why the printer doesn't resolve.
std::optional<printer::Target> resolveOrReply(Response& res, const std::string& requested,
                                              const config::Config& settings) {
  auto target = printing::Resolve(requested, settings.NetworkPrinters);
  if (!target) {
    writeErr(res, 400, target.error());
    return std::nullopt;
  }
  return *target;
}

// failStatus answers a print that failed: 503 when its images had to wait
// too long for memory (the client may try again), else 500.
int failStatus(const base::Error& err) { return err.message() == printing::kImagesBusy ? 503 : 500; }

}  // namespace

base::Status printImages(const std::string& requested, const printer::Target& target, int64_t receiptWidthDots,
                         double widthMM, double heightMM, const std::vector<std::string_view>& imageFiles,
                         const config::Config& settings, escpos::Dither dither) {
  // The memory the images can take is reserved before any is decoded, and
  // held until the job is out.
  const bool installed = target.kind != printer::kKindNetwork;
  uint64_t need = 0;
  for (auto file : imageFiles) need += printing::PrintMemory(file, installed, receiptWidthDots);
  auto held = printing::ImageBudget().Acquire(static_cast<size_t>(std::min<uint64_t>(need, SIZE_MAX)),
                                             printing::kImageBudgetWait);
  if (!held) return base::Fail(std::string(printing::kImagesBusy));
  if (installed) {
    std::vector<std::string> files(imageFiles.begin(), imageFiles.end());
    return spooler::PrintImages(target.name, files, widthMM, heightMM);
  }
  // The printer's own width in dots decides the size on a receipt printer;
  // the label size plays no part. Each file goes to its raster row by row.
  std::string stream;
  for (size_t i = 0; i < imageFiles.size(); ++i) {
    if (auto s = escpos::AppendImageESCPOS(imageFiles[i], receiptWidthDots, &stream, dither); !s)
      return base::Errorf("image {}: {}", i, s.error().message());
  }
  return printing::sendNetworkRaw(requested, target, stream, settings);
}

void handlePrintImage(const Request& req, Response& res, const config::Config& settings) {
  if (req.method != "POST") return notFound(res);
  std::string printerText, ditherName;
  std::string_view data;
  double width = 0, height = 0;
  auto decoded = decodeBody(req,
                            {jsonx::StringField("printer", &printerText), jsonx::TextField("data", &data),
                             jsonx::DoubleField("width_mm", &width), jsonx::DoubleField("height_mm", &height),
                             ditherField(&ditherName)},
                            jsonx::Trailing::Ignore);
  if (!decoded) return writeErr(res, 400, decoded.error());
  auto dither = ditherMode(res, ditherName);
  if (!dither) return;

  auto image = decodeImage(req, data);
  if (!image) return writeErr(res, 400, base::Error("invalid base64 image data: " + image.error().message()));
  if (image->empty()) return writeErr(res, 400, base::Error("invalid base64 image data: empty image"));

  auto target = resolveOrReply(res, printerText, settings);
  if (!target) return;
  auto printed = printImages(printerText, *target, settings.ReceiptWidthDots, orDefault(width, kDefaultWidthMM),
                             orDefault(height, kDefaultHeightMM), {*image}, settings, *dither);
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  replyOK(res);
}

void handlePrintImagesBatch(const Request& req, Response& res, const config::Config& settings) {
  if (req.method != "POST") return notFound(res);
  std::string printerText, ditherName;
  std::optional<std::vector<std::string_view>> encoded;
  double width = 0, height = 0;
  auto decoded = decodeBody(req,
                            {jsonx::StringField("printer", &printerText), jsonx::TextListField("images", &encoded),
                             jsonx::DoubleField("width_mm", &width), jsonx::DoubleField("height_mm", &height),
                             ditherField(&ditherName)},
                            jsonx::Trailing::Ignore);
  if (!decoded) return writeErr(res, 400, decoded.error());
  auto dither = ditherMode(res, ditherName);
  if (!dither) return;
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

  auto target = resolveOrReply(res, printerText, settings);
  if (!target) return;
  auto printed = printImages(printerText, *target, settings.ReceiptWidthDots, orDefault(width, kDefaultWidthMM),
                             orDefault(height, kDefaultHeightMM), images, settings, *dither);
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  logx::Logf("/print-images-batch OK \u2014 {} label(s)", images.size());
  replyOK(res);
}

void handleTestPrint(const Request& req, Response& res, const config::Config& settings) {
  std::string printerText, ditherName;
  double width = 0, height = 0;
  // The body is optional, but one that was sent is read as on every other
  // route: a body that doesn't decode would otherwise print on the query's
  // or the default printer, which is not the printer it asked for.
  if (req.method == "POST" && !base::TrimSpace(req.body).empty()) {
    auto decoded = decodeBody(req,
                              {jsonx::StringField("printer", &printerText), jsonx::DoubleField("width_mm", &width),
                               jsonx::DoubleField("height_mm", &height), ditherField(&ditherName)},
                              jsonx::Trailing::Ignore);
    if (!decoded) return writeErr(res, 400, decoded.error());
  }
  // A mode that was given must be one we know, though.
  auto dither = ditherMode(res, ditherName);
  if (!dither) return;
  if (printerText.empty()) printerText = req.QueryValue("printer");
  if (printerText.empty()) printerText = settings.DefaultPrinter;

  auto target = resolveOrReply(res, printerText, settings);
  if (!target) return;
  width = orDefault(width, kDefaultWidthMM);
  height = orDefault(height, kDefaultHeightMM);
  const std::string label = target->kind == printer::kKindNetwork ? target->address : target->name;

  auto page = testpage::TestPagePNG(width, height, label);
  if (!page) return writeErr(res, 500, page.error());
  logx::Logf("/test-print \u2192 {} {}", target->kind, label);
  auto printed =
      printImages(printerText, *target, settings.ReceiptWidthDots, width, height, {*page}, settings, *dither);
  if (!printed) return writeErr(res, failStatus(printed.error()), printed.error());
  replyOK(res);
}

void handleRaw(const Request& req, Response& res, const config::Config& settings) {
  if (req.path != "/" || req.method != "POST") return notFound(res);
  std::string printerText, hex;
  auto decoded = decodeBody(req, {jsonx::StringField("printer", &printerText), jsonx::StringField("data", &hex)},
                            jsonx::Trailing::Refuse);
  if (!decoded) return writeErr(res, 400, decoded.error());

  auto data = decodeHex(base::TrimSpace(hex));
  if (!data) return writeErr(res, 400, base::Error("invalid hex data: " + data.error().message()));
  if (data->empty()) return writeErr(res, 400, base::Error("invalid hex data: no data"));

  auto target = resolveOrReply(res, printerText, settings);
  if (!target) return;
  auto printed = target->kind == printer::kKindNetwork ? printing::sendNetworkRaw(printerText, *target, *data, settings)
                                                       : spooler::RawPrint(target->name, *data);
  if (!printed) return writeErr(res, 500, printed.error());
  replyOK(res);
}

}  // namespace server
