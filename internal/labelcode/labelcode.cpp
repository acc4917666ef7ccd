// One label per image in each language. Every stream draws the label's whole
// bitmap at its top-left corner and prints one copy; the printer keeps its
// own media settings (gap or mark sensing, darkness, speed).
//
// Where each language's commands come from:
//  - ZPL: ZPL II Programming Guide, ^GF (Graphic Field), with ^XA/^XZ,
//    ^PW (print width), ^LL (label length), ^LH (label home), ^FO (field
//    origin). A set bit prints black.
//  - EPL: EPL2 Programming Guide, GW (Direct Graphic Write), with N (clear
//    the image buffer), q (label width) and P (print). A set bit is WHITE.
//  - TSPL: TSPL/TSPL2 Programming Manual, BITMAP (mode 0, overwrite), with
//    SIZE, CLS and PRINT. A set bit is WHITE.
//  - CPCL: CPCL Programming Manual, COMPRESSED-GRAPHICS (CG), with the
//    "!" label header, PAGE-WIDTH, FORM and PRINT. A set bit prints black.
#include "internal/labelcode/labelcode.h"

#include <algorithm>
#include <cmath>

#include "internal/logx/logx.h"

namespace labelcode {

namespace {

// ^GF counts its bytes in at most five digits: a larger bitmap goes as
// bands of whole rows, one graphic field each, one under the other.
constexpr int64_t kMaxFieldBytes = 99999;

std::string_view languageName(Language l) {
  switch (l) {
    case Language::ZPL:
      return "ZPL";
    case Language::EPL:
      return "EPL";
    case Language::TSPL:
      return "TSPL";
    case Language::CPCL:
      return "CPCL";
  }
  return "?";
}

int64_t zplBandRows(const LabelSize& s) { return std::max<int64_t>(1, kMaxFieldBytes / s.bytesPerRow); }

// ZPL's compressed ASCII hex, one row of nibbles: a run of one nibble is
// the nibble after a count (G..Y: 1..19, g..z: 20..400, added together),
// and a run of 0 to the end of the row is ','. Chosen over Z64 for being
// plain text that every ZPL printer reads (Z64 came later) and needs no
// deflate; a label's bitmap is mostly long runs, which it shortens about as
// well. The '!' that fills a row with "ones" is left alone: readers differ
// on whether it means 1 bits or the digit 1, and a counted F is as short.
void appendZPLRow(const uint8_t* row, int64_t bytesPerRow, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const int64_t n = 2 * bytesPerRow;
  auto nibble = [row](int64_t i) { return (i & 1) ? row[i >> 1] & 0xF : row[i >> 1] >> 4; };
  for (int64_t i = 0; i < n;) {
    const int v = nibble(i);
    int64_t j = i + 1;
    while (j < n && nibble(j) == v) ++j;
    if (j == n && v == 0) {
      out.push_back(',');
      return;
    }
    for (int64_t count = j - i; count > 0;) {
      const int64_t c = std::min<int64_t>(count, 419);
      if (c > 1) {
        if (c / 20) out.push_back(static_cast<char>('g' + c / 20 - 1));
        if (c % 20) out.push_back(static_cast<char>('G' + c % 20 - 1));
      }
      out.push_back(kHex[v]);
      count -= c;
    }
    i = j;
  }
}

}  // namespace

int64_t Dots(double mm, int64_t dpi) { return std::llround(mm / 25.4 * static_cast<double>(dpi)); }

base::Result<LabelSize> SizeOf(const Label& label) {
  if (!(label.widthMM > 0) || !(label.heightMM > 0) || label.dpi <= 0)
    return base::Errorf("label size: {}x{} mm at {} dpi is no size", label.widthMM, label.heightMM, label.dpi);
  // Beyond a few million dots the conversion itself would overflow.
  const double most = static_cast<double>(kMaxSideDots) * 25.4 / static_cast<double>(label.dpi);
  LabelSize s;
  if (label.widthMM <= most + 1 && label.heightMM <= most + 1) {
    s.width = std::max<int64_t>(1, Dots(label.widthMM, label.dpi));
    s.height = std::max<int64_t>(1, Dots(label.heightMM, label.dpi));
  }
  if (s.width == 0 || s.width > kMaxSideDots || s.height > kMaxSideDots)
    return base::Errorf("label size: {}x{} mm at {} dpi is more than {} dots on a side", label.widthMM, label.heightMM,
                        label.dpi, kMaxSideDots);
  s.bytesPerRow = (s.width + 7) / 8;
  return s;
}

uint64_t StreamBound(const Label& label, const LabelSize& s) {
  const auto rows = static_cast<uint64_t>(s.height), bpr = static_cast<uint64_t>(s.bytesPerRow);
  if (label.language != Language::ZPL) return 256 + rows * bpr;
  const auto bands = (rows + static_cast<uint64_t>(zplBandRows(s)) - 1) / static_cast<uint64_t>(zplBandRows(s));
  return 256 + rows * (2 * bpr + 1) + bands * 64;
}

void LabelBuilder::Begin(int imageWidth, int imageHeight, const Label& label, const LabelSize& size, std::string* out) {
  label_ = label;
  size_ = size;
  ih_ = imageHeight;
  next_ = 0;
  out_ = out;
  start_ = out->size();
  packer_.Begin(imageWidth, size.width, label.dither);
  row_.assign(static_cast<size_t>(size.bytesPerRow), 0);
  previous_.clear();
  out->reserve(start_ + static_cast<size_t>(StreamBound(label, size)));
  const int64_t W = size.width, H = size.height, B = size.bytesPerRow;
  switch (label.language) {
    case Language::ZPL:
      out->append(fmt::format("^XA\n^PW{}\n^LL{}\n^LH0,0\n", W, H));
      break;
    case Language::EPL:
      // The line feed first ends whatever half command came before.
      out->append(fmt::format("\nN\nq{}\nGW0,0,{},{},", W, B, H));
      break;
    case Language::TSPL:
      out->append(fmt::format("SIZE {} mm,{} mm\r\nCLS\r\nBITMAP 0,0,{},{},0,", label.widthMM, label.heightMM, B, H));
      break;
    case Language::CPCL:
      // The two resolutions of the header scale its unit, not the head: 200
      // is full resolution, so every figure below is in the printer's dots.
      out->append(fmt::format("! 0 200 200 {} 1\r\nPAGE-WIDTH {}\r\nCG {} {} 0 0 ", H, W, B, H));
      break;
  }
}

void LabelBuilder::Put(const uint8_t* rgba) {
  // A label taller than the image samples a source row for several rows
  // in a row; the decoder hands each source row over once.
  const int64_t source = NextSourceRow();
  do putRow(rgba);
  while (NextSourceRow() == source);
}

void LabelBuilder::putRow(const uint8_t* rgba) {
  packer_.Pack(rgba, row_.data());
  std::string& out = *out_;
  switch (label_.language) {
    case Language::ZPL:
      putZPL();
      break;
    case Language::EPL:
    case Language::TSPL:
      // White is the set bit here, so the padding past the last dot is set too.
      for (uint8_t b : row_) out.push_back(static_cast<char>(~b));
      break;
    case Language::CPCL:
      out.append(reinterpret_cast<const char*>(row_.data()), row_.size());
      break;
  }
  ++next_;
}

void LabelBuilder::putZPL() {
  std::string& out = *out_;
  const int64_t band = zplBandRows(size_);
  if (next_ % band == 0) {
    if (next_ > 0) out.append("^FS\n");
    const int64_t bytes = size_.bytesPerRow * std::min(band, size_.height - next_);
    out.append(fmt::format("^FO0,{}^GFA,{},{},{},\n", next_, bytes, bytes, size_.bytesPerRow));
    previous_.clear();  // a field's first row has no row before it
  }
  if (row_ == previous_)
    out.push_back(':');
  else
    appendZPLRow(row_.data(), size_.bytesPerRow, out);
  out.push_back('\n');
  previous_ = row_;
}

void LabelBuilder::Finish() {
  switch (label_.language) {
    case Language::ZPL:
      out_->append("^FS\n^XZ\n");
      break;
    case Language::EPL:
      out_->append("\nP1\n");
      break;
    case Language::TSPL:
      out_->append("\r\nPRINT 1,1\r\n");
      break;
    case Language::CPCL:
      out_->append("\r\nFORM\r\nPRINT\r\n");
      break;
  }
  logx::Logf("{} label built: {}x{} dots ({} bytes)", languageName(label_.language), size_.width, size_.height,
             out_->size() - start_);
}

namespace {

// LabelSink writes the label of the rows it is given to out (appended to
// what is there); Drop takes out back to what it was.
class LabelSink final : public imaging::RowSink {
 public:
  LabelSink(const Label& label, const LabelSize& size, std::string* out)
      : label_(label), size_(size), out_(out), start_(out->size()) {}

  int64_t Start(int width, int height) override {
    builder_.Begin(width, height, label_, size_, out_);
    begun_ = true;
    return std::min<int64_t>(size_.height, height);
  }
  int64_t NextRow() const override { return begun_ ? builder_.NextSourceRow() : -1; }
  void Put(const uint8_t* rgba) override { builder_.Put(rgba); }
  void Finish() override {
    if (begun_) builder_.Finish();
  }
  void Drop() override {
    out_->resize(start_);
    begun_ = false;
  }

 private:
  Label label_;
  LabelSize size_;
  std::string* out_;
  size_t start_;
  bool begun_ = false;
  LabelBuilder builder_;
};

}  // namespace

base::Status AppendLabel(std::string_view file, const Label& label, std::string* out) {
  auto size = SizeOf(label);
  if (!size) return base::Fail(size.error());
  LabelSink sink(label, *size, out);
  return imaging::StreamRows(file, sink);
}

}  // namespace labelcode
