// PNG and JPEG through the Windows Imaging Component.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/imaging/dib.h"
#include "internal/imaging/rows.h"

namespace imaging {

namespace {

// COM must be initialised on every thread that uses WIC, and request
// handlers run on threads of their own. A thread that already chose
// another apartment model (RPC_E_CHANGED_MODE) can still use WIC; only a
// successful initialisation here is undone here.
class ComScope {
 public:
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = SUCCEEDED(hr);
    ok_ = owned_ || hr == RPC_E_CHANGED_MODE;
    hr_ = hr;
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return ok_; }
  HRESULT hr() const { return hr_; }

 private:
  bool owned_ = false;
  bool ok_ = false;
  HRESULT hr_ = S_OK;
};

// A COM pointer released on every way out.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** put() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::string hresultText(HRESULT hr) {
  std::string text = base::SystemMessage(static_cast<DWORD>(hr));
  if (text.empty()) return fmt::format("error 0x{:08x}", static_cast<unsigned>(hr));
  return fmt::format("{} (0x{:08x})", text, static_cast<unsigned>(hr));
}

base::Result<Com<IWICImagingFactory>*> makeFactory(Com<IWICImagingFactory>& f) {
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(f.put()));
  if (FAILED(hr)) return base::Errorf("imaging component unavailable: {}", hresultText(hr));
  return &f;
}

// swapRB turns BGRA into RGBA (and back) in place.
void swapRB(uint8_t* p, size_t bytes) {
  for (size_t i = 0; i + 3 < bytes; i += 4) std::swap(p[i], p[i + 2]);
}

// An image file opened for decoding: COM on this thread, the factory, a
// stream on the file's bytes, the decoder and its first frame, and the
// frame's size. Members go in reverse order, COM last.
struct OpenFrame {
  ComScope com;
  Com<IWICImagingFactory> factory;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  UINT width = 0, height = 0;
};

// openFrame opens the first frame of a PNG or JPEG file (format names it)
// and refuses a size that checkSize refuses. The file has passed precheck
// and fits a DWORD.
base::Status openFrame(std::string_view file, std::string_view format, OpenFrame* f) {
  auto fail = [format](const char* step, HRESULT hr) { return base::Errorf("{}: {}: {}", format, step, hresultText(hr)); };
  if (!f->com.ok()) return fail("initialise COM", f->com.hr());
  if (auto made = makeFactory(f->factory); !made) return base::Fail(made.error());

  HRESULT hr = f->factory->CreateStream(f->stream.put());
  if (FAILED(hr)) return fail("create stream", hr);
  hr = f->stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(file.data())),
                                       static_cast<DWORD>(file.size()));
  if (FAILED(hr)) return fail("create stream", hr);

  hr = f->factory->CreateDecoderFromStream(f->stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                           f->decoder.put());
  if (FAILED(hr)) return fail("read header", hr);
  hr = f->decoder->GetFrame(0, f->frame.put());
  if (FAILED(hr)) return fail("read frame", hr);
  hr = f->frame->GetSize(&f->width, &f->height);
  if (FAILED(hr)) return fail("read size", hr);
  return codec::checkSize(f->width, f->height);
}

// initConverter sets conv to turn the frame's pixels into 32-bit
// straight-alpha RGBA, or into BGRA (which every WIC offers) when bgra is
// set. The whole image and the bands both go through it, so their pixels
// are the same.
HRESULT initConverter(const OpenFrame& f, bool bgra, IWICFormatConverter* conv) {
  const GUID& target = bgra ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat32bppRGBA;
  return conv->Initialize(f.frame.get(), target, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
}

// Rows per band: about 256 KiB of pixels, between 16 and 64 rows; a wider
// image takes fewer (one at least).
UINT bandRows(UINT stride) {
  constexpr UINT kBandBytes = 256 * 1024;
  UINT rows = kBandBytes / stride;
  if (rows >= 16) return std::min<UINT>(rows, 64);
  return std::max<UINT>(rows, 1);
}

// streamBands copies the frame top to bottom into the sink: in bands of
// rows, or, when the sink takes fewer rows than the image has, only the
// rows it asks for (and the last one). Our side holds no buffer of the
// image's size; the decoder may (Wine's decode the whole frame, in the
// file's own pixel format, when the decoder is created). False on any
// failure, which the whole-image path then words; the sink may hold part of
// the image then.
bool streamBands(std::string_view file, RowSink& sink) {
  std::string_view format = ImageFormat(file);
  if (format.empty() || file.size() > 0xFFFFFFFFu || !codec::precheck(file)) return false;
  OpenFrame f;
  if (!openFrame(file, format, &f)) return false;

  // width * height is at most kMaxImagePixels, so these fit.
  const UINT stride = f.width * 4;
  const UINT rows = bandRows(stride);
  std::vector<uint8_t> band(static_cast<size_t>(stride) * rows);
  for (bool bgra : {false, true}) {
    Com<IWICFormatConverter> conv;
    if (FAILED(f.factory->CreateFormatConverter(conv.put()))) return false;
    if (FAILED(initConverter(f, bgra, conv.get()))) {
      if (!bgra) continue;
      return false;
    }
    const int64_t wanted = sink.Start(static_cast<int>(f.width), static_cast<int>(f.height));
    bool copied = false;  // a first copy succeeded
    auto copy = [&](UINT y, UINT n) {
      const WICRect rect{0, static_cast<INT>(y), static_cast<INT>(f.width), static_cast<INT>(n)};
      HRESULT hr = conv->CopyPixels(&rect, stride, stride * n, band.data());
      copied = copied || SUCCEEDED(hr);
      return hr;
    };
    auto put = [&](uint8_t* row) {
      if (bgra) swapRB(row, stride);
      sink.Put(row);
    };
    HRESULT hr = S_OK;
    if (wanted < f.height) {
      // Fewer rows wanted than the image has: those rows one by one, top
      // to bottom, then the last row, so that a file damaged near its end
      // fails as the whole image does.
      int64_t last = -1;
      for (int64_t y; SUCCEEDED(hr) && (y = sink.NextRow()) >= 0; last = y) {
        hr = copy(static_cast<UINT>(y), 1);
        if (SUCCEEDED(hr)) put(band.data());
      }
      if (SUCCEEDED(hr) && last + 1 < f.height) hr = copy(f.height - 1, 1);
    } else {
      int64_t want = sink.NextRow();
      for (UINT y0 = 0; SUCCEEDED(hr) && y0 < f.height; y0 += rows) {
        const UINT n = std::min(rows, f.height - y0);
        hr = copy(y0, n);
        if (FAILED(hr)) break;
        for (UINT i = 0; i < n; ++i)
          if (y0 + i == want) {
            put(band.data() + static_cast<size_t>(i) * stride);
            want = sink.NextRow();
          }
      }
    }
    if (FAILED(hr)) {
      // As for the whole image: RGBA refused by the converter, BGRA next.
      if (!bgra && !copied && hr == WINCODEC_ERR_UNSUPPORTEDOPERATION) {
        sink.Drop();
        continue;
      }
      return false;
    }
    sink.Finish();
    return true;
  }
  return false;
}

}  // namespace

namespace codec {

uint64_t platformHeldBytes(const Announced& a, bool installed) {
  const auto pixels = static_cast<uint64_t>(a.width) * static_cast<uint64_t>(a.height);
  // A WIC decoder may decode the whole frame in the file's own format
  // (Wine's do, when the decoder is created): up to 8 bytes a pixel for
  // 16-bit samples. A label page is drawn from a 24-bit bitmap.
  uint64_t bytes = pixels * (a.bitsPerPixel > 32 ? 8 : 4);
  if (installed) bytes += dibStride(static_cast<int>(a.width)) * static_cast<uint64_t>(a.height);
  return bytes;
}

}  // namespace codec

// The frame goes to the sink in bands of rows; what the bands don't take
// (any failure) goes the whole-image way, which words the error.
base::Status StreamRows(std::string_view file, RowSink& sink, const StreamOptions& opt, Route* taken) {
  if (opt.rows && streamBands(file, sink)) {
    if (taken) *taken = Route::Rows;
    return {};
  }
  sink.Drop();
  if (auto s = codec::streamWhole(file, sink); !s) return s;
  if (taken) *taken = Route::Whole;
  return {};
}

base::Result<Image> DecodeImage(std::string_view file) {
  std::string_view format = ImageFormat(file);
  if (format.empty()) return base::Fail(codec::UnknownFormat());
  auto fail = [format](const char* step, HRESULT hr) { return base::Errorf("{}: {}: {}", format, step, hresultText(hr)); };
  // The header and the data's length, before WIC: its decoders may take
  // the frame's memory when the decoder is created (Wine's decode the
  // whole frame there), before GetSize could refuse it.
  if (auto s = codec::precheck(file); !s) return base::Fail(s.error());
  if (file.size() > 0xFFFFFFFFu) return base::Errorf("{}: file too large", format);

  OpenFrame f;
  if (auto s = openFrame(file, format, &f); !s) return base::Fail(s.error());

  Image img;
  img.width = static_cast<int>(f.width);
  img.height = static_cast<int>(f.height);
  img.rgba.resize(static_cast<size_t>(f.width) * f.height * 4);
  UINT stride = f.width * 4;
  auto bytes = static_cast<UINT>(img.rgba.size());

  HRESULT hr = S_OK;
  for (bool bgra : {false, true}) {
    Com<IWICFormatConverter> conv;
    hr = f.factory->CreateFormatConverter(conv.put());
    if (FAILED(hr)) return fail("create converter", hr);
    hr = initConverter(f, bgra, conv.get());
    if (FAILED(hr)) {
      if (!bgra) continue;
      return fail("convert pixels", hr);
    }
    hr = conv->CopyPixels(nullptr, stride, bytes, img.rgba.data());
    if (FAILED(hr)) {
      if (!bgra && hr == WINCODEC_ERR_UNSUPPORTEDOPERATION) continue;
      return fail("decode pixels", hr);
    }
    if (bgra) swapRB(img.rgba.data(), img.rgba.size());
    return img;
  }
  return fail("convert pixels", hr);
}

base::Result<std::string> EncodePNG(const Image& image) {
  if (auto s = codec::checkEncodable(image.width, image.height, image.rgba.size()); !s) return base::Fail(s.error());
  auto fail = [](const char* step, HRESULT hr) { return base::Errorf("png: {}: {}", step, hresultText(hr)); };

  ComScope com;
  if (!com.ok()) return fail("initialise COM", com.hr());
  Com<IWICImagingFactory> factory;
  if (auto f = makeFactory(factory); !f) return base::Fail(f.error());

  Com<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) return fail("create stream", hr);
  Com<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  if (FAILED(hr)) return fail("create encoder", hr);
  hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (FAILED(hr)) return fail("start encoder", hr);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> props;
  hr = encoder->CreateNewFrame(frame.put(), props.put());
  if (FAILED(hr)) return fail("create frame", hr);
  hr = frame->Initialize(props.get());
  if (FAILED(hr)) return fail("start frame", hr);
  hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
  if (FAILED(hr)) return fail("set size", hr);

  // The encoder may answer with the format it prefers; give it that one.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return fail("set pixel format", hr);
  const uint8_t* pixels = image.rgba.data();
  std::vector<uint8_t> swapped;
  if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) {
    swapped = image.rgba;
    swapRB(swapped.data(), swapped.size());
    pixels = swapped.data();
  } else if (!IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA)) {
    return base::Fail("png: set pixel format: the encoder offers no 32-bit RGBA or BGRA format");
  }
  UINT stride = static_cast<UINT>(image.width) * 4;
  hr = frame->WritePixels(static_cast<UINT>(image.height), stride, static_cast<UINT>(image.rgba.size()),
                          const_cast<BYTE*>(pixels));
  if (FAILED(hr)) return fail("write pixels", hr);
  hr = frame->Commit();
  if (FAILED(hr)) return fail("finish frame", hr);
  hr = encoder->Commit();
  if (FAILED(hr)) return fail("finish file", hr);

  STATSTG stat{};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return fail("read result", hr);
  HGLOBAL mem = nullptr;
  hr = GetHGlobalFromStream(stream.get(), &mem);
  if (FAILED(hr)) return fail("read result", hr);
  auto size = static_cast<size_t>(stat.cbSize.QuadPart);
  const void* data = GlobalLock(mem);
  if (!data) return fail("read result", HRESULT_FROM_WIN32(GetLastError()));
  std::string out(static_cast<const char*>(data), size);
  GlobalUnlock(mem);
  return out;
}

}  // namespace imaging
