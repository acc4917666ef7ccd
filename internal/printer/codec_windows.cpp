// PNG and JPEG through the Windows Imaging Component.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/printer/codec.h"
#include "internal/printer/codec_internal.h"
#include "internal/printer/raster_stream.h"

namespace printer {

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

}  // namespace

namespace codec {

// WIC hands out the pixels of a whole frame; the raster is made from the
// decoded image.
base::Status appendImageESCPOS(std::string_view file, int64_t widthDots, std::string* out, const StreamOptions& opt,
                               Route* taken) {
  if (auto s = appendWholeImage(file, widthDots, out, opt.dither); !s) return s;
  if (taken) *taken = Route::Whole;
  return {};
}

}  // namespace codec

base::Result<Image> DecodeImage(std::string_view file) {
  std::string_view format = ImageFormat(file);
  if (format.empty()) return base::Fail(codec::UnknownFormat());
  auto fail = [format](const char* step, HRESULT hr) { return base::Errorf("{}: {}: {}", format, step, hresultText(hr)); };
  if (auto s = codec::precheck(file); !s) return base::Fail(s.error());
  if (file.size() > 0xFFFFFFFFu) return base::Errorf("{}: file too large", format);

  ComScope com;
  if (!com.ok()) return fail("initialise COM", com.hr());
  Com<IWICImagingFactory> factory;
  if (auto f = makeFactory(factory); !f) return base::Fail(f.error());

  Com<IWICStream> stream;
  HRESULT hr = factory->CreateStream(stream.put());
  if (FAILED(hr)) return fail("create stream", hr);
  hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(file.data())),
                                    static_cast<DWORD>(file.size()));
  if (FAILED(hr)) return fail("create stream", hr);

  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  if (FAILED(hr)) return fail("read header", hr);
  Com<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return fail("read frame", hr);
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return fail("read size", hr);
  if (auto s = codec::checkSize(width, height); !s) return base::Fail(s.error());

  Image img;
  img.width = static_cast<int>(width);
  img.height = static_cast<int>(height);
  img.rgba.resize(static_cast<size_t>(width) * height * 4);
  UINT stride = width * 4;
  auto bytes = static_cast<UINT>(img.rgba.size());

  // Straight-alpha RGBA where the converter offers it; otherwise BGRA (which
  // every WIC offers) with the red and blue bytes swapped afterwards.
  for (bool bgra : {false, true}) {
    Com<IWICFormatConverter> conv;
    hr = factory->CreateFormatConverter(conv.put());
    if (FAILED(hr)) return fail("create converter", hr);
    const GUID& target = bgra ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat32bppRGBA;
    hr = conv->Initialize(frame.get(), target, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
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

}  // namespace printer
