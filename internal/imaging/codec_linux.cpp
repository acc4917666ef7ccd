// PNG through libpng, JPEG through libjpeg-turbo's TurboJPEG interface.
#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/imaging/codec.h"
#include "internal/imaging/codec_internal.h"
#include "internal/imaging/pngfast.h"
#include "internal/imaging/rows.h"

namespace imaging {

namespace {

// libpng reports errors by longjmp. Everything that may be skipped by that
// jump lives in this plain record, owned by the caller; the functions that
// call setjmp keep only trivially destructible locals.
struct PngState {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char message[256] = {};
  std::string* out = nullptr;  // encoding target
};

void pngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep dst, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (st->size - st->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(dst, st->data + st->pos, n);
  st->pos += n;
}

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int interlace = 0;
};

// Reads the header and sets up the transforms to 8-bit RGBA. Returns false
// on a libpng error (the text is in st.message).
bool pngBegin(png_structp png, png_infop info, PngHeader* hdr) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int bitDepth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &hdr->width, &hdr->height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  hdr->interlace = interlace;
  // Keeping the high byte of 16-bit samples keeps the alpha test of the
  // receipt raster (alpha >= 0x8000) exact.
  if (bitDepth == 16) png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(hdr->width) * 4) png_error(png, "unexpected row layout");
  return true;
}

bool pngRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

void pngSetup(png_structp png, PngState* st) {
  png_set_read_fn(png, st, pngRead);
  // Images larger than we accept are refused below; this keeps libpng from
  // sizing buffers for absurd headers first.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // Ancillary chunks that play no part in the pixels we produce are skipped
  // unread. libpng would otherwise take (and zero) a buffer for each one
  // first, at the length its header claims: a chunk too large for its limit
  // is only a warning, so a file of a few hundred bytes could make it fill
  // up to 2 GiB. tRNS is kept: it gives the alpha channel.
  static constexpr png_byte kUnusedChunks[] =
      "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, sizeof kUnusedChunks / 5);
#ifdef PNG_IGNORE_ADLER32
  // The chunk CRCs already guard the data; zlib's second checksum costs
  // about a tenth of the decoding time on large receipts.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
}

base::Result<Image> decodePNGWithLibpng(std::string_view file) {
  PngState st;
  st.data = reinterpret_cast<const unsigned char*>(file.data());
  st.size = file.size();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  auto destroy = [&] { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); };
  if (!info) {
    destroy();
    return base::Fail("png: out of memory");
  }
  pngSetup(png, &st);

  PngHeader hdr;
  if (!pngBegin(png, info, &hdr)) {
    destroy();
    return base::Errorf("png: {}", st.message);
  }
  if (auto s = codec::checkSize(hdr.width, hdr.height); !s) {
    destroy();
    return base::Fail(s.error());
  }
  Image img;
  img.width = static_cast<int>(hdr.width);
  img.height = static_cast<int>(hdr.height);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  std::vector<png_bytep> rows(img.height);
  for (int y = 0; y < img.height; ++y) rows[y] = img.Pixel(0, y);
  bool ok = pngRows(png, rows.data());
  destroy();
  if (!ok) return base::Errorf("png: {}", st.message);
  return img;
}

base::Result<Image> decodeJPEG(std::string_view file) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return base::Errorf("jpeg: {}", tjGetErrorStr2(nullptr));
  std::unique_ptr<void, int (*)(tjhandle)> guard(tj, tjDestroy);
  auto* data = reinterpret_cast<const unsigned char*>(file.data());
  auto size = static_cast<unsigned long>(file.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, size, &width, &height, &subsamp, &colorspace) != 0)
    return base::Errorf("jpeg: {}", tjGetErrorStr2(tj));
  // A file cut short before its frame header reads as "no size" rather
  // than as an error.
  if (width == 0 || height == 0) return base::Fail("jpeg: no frame header (file truncated?)");
  if (auto s = codec::checkSize(width, height); !s) return base::Fail(s.error());
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(static_cast<size_t>(width) * height * 4);
  if (tjDecompress2(tj, data, size, img.rgba.data(), width, width * 4, height, TJPF_RGBA, 0) != 0) {
    // A warning (a file cut short, a stray byte) still yields a picture, as
    // other viewers show it; only errors refuse the file.
    if (tjGetErrorCode(tj) != TJERR_WARNING) return base::Errorf("jpeg: {}", tjGetErrorStr2(tj));
  }
  return img;
}

void pngWrite(png_structp png, png_bytep src, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(src), n);
}

void pngFlush(png_structp) {}

bool pngEncode(png_structp png, png_infop info, const Image* img) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(img->width), static_cast<png_uint_32>(img->height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img->height; ++y) png_write_row(png, const_cast<png_bytep>(img->Pixel(0, y)));
  png_write_end(png, info);
  return true;
}

base::Result<Image> decodePNG(std::string_view file) {
  if (auto fast = pngfast::Decode(file)) return std::move(*fast);
  return decodePNGWithLibpng(file);
}

// ---- row by row, into a sink ----

bool pngReadRows(png_structp png, RowSink* sink, png_bytep row, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  int64_t want = sink->NextRow();
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    if (y == want) {
      sink->Put(row);
      want = sink->NextRow();
    }
  }
  return true;
}

// streamPNGRows reads a non-interlaced PNG with libpng one row at a time
// (inflating as it goes), with the transforms of the whole-image decoder.
// False: an interlaced file, or any error, which the whole-image path words.
bool streamPNGRows(std::string_view file, RowSink& sink) {
  PngState st;
  st.data = reinterpret_cast<const unsigned char*>(file.data());
  st.size = file.size();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  auto destroy = [&] { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); };
  if (!info) {
    destroy();
    return false;
  }
  pngSetup(png, &st);
  PngHeader hdr;
  if (!pngBegin(png, info, &hdr) || hdr.interlace != PNG_INTERLACE_NONE || !codec::checkSize(hdr.width, hdr.height)) {
    destroy();
    return false;
  }
  sink.Start(static_cast<int>(hdr.width), static_cast<int>(hdr.height));
  std::vector<png_byte> row(static_cast<size_t>(hdr.width) * 4);
  bool ok = pngReadRows(png, &sink, row.data(), hdr.height);
  destroy();
  if (!ok) return false;
  sink.Finish();
  return true;
}

// libjpeg reports errors by longjmp, like libpng. Warnings (a file cut
// short, a stray byte) are passed over in the image data, as the
// whole-image decoder does; a warning while the headers are read makes the
// whole-image decoder refuse the file, so such files are left to it.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool warned;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level < 0) reinterpret_cast<JpegError*>(cinfo->err)->warned = true;
}

bool jpegHeader(jpeg_decompress_struct* cinfo, JpegError* err, const unsigned char* data, unsigned long size) {
  if (setjmp(err->jump)) return false;
  jpeg_mem_src(cinfo, data, size);
  jpeg_read_header(cinfo, TRUE);
  return !err->warned;
}

bool jpegReadRows(jpeg_decompress_struct* cinfo, JpegError* err, RowSink* sink, JSAMPROW row) {
  if (setjmp(err->jump)) return false;
  // The settings TurboJPEG decodes with: accurate integer DCT, smooth
  // upsampling.
  cinfo->out_color_space = JCS_EXT_RGBA;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = TRUE;
  jpeg_start_decompress(cinfo);
  int64_t want = sink->NextRow();
  while (cinfo->output_scanline < cinfo->output_height) {
    JDIMENSION y = cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
    if (y == want) {
      sink->Put(row);
      want = sink->NextRow();
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// tjAcceptsHeader tells whether TurboJPEG, the whole-image decoder, reads
// the file's headers without complaint: it refuses some that libjpeg takes
// (unusual sampling factors, a warning before the image data). Files it
// refuses are left to it, so that both ways give the same answer.
bool tjAcceptsHeader(std::string_view file) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return false;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(file.data()),
                                static_cast<unsigned long>(file.size()), &width, &height, &subsamp, &colorspace) == 0;
  tjDestroy(tj);
  return ok;
}

bool streamJPEG(std::string_view file, RowSink& sink) {
  if (!tjAcceptsHeader(file)) return false;
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegMessage;
  jpeg_create_decompress(&cinfo);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(&cinfo, jpeg_destroy_decompress);
  if (!jpegHeader(&cinfo, &err, reinterpret_cast<const unsigned char*>(file.data()),
                  static_cast<unsigned long>(file.size())))
    return false;
  if (!codec::checkSize(cinfo.image_width, cinfo.image_height)) return false;
  sink.Start(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height));
  std::vector<JSAMPLE> row(static_cast<size_t>(cinfo.image_width) * 4);
  if (!jpegReadRows(&cinfo, &err, &sink, row.data())) return false;
  sink.Finish();
  return true;
}

}  // namespace

namespace codec {
// libpng and libjpeg hold rows and coefficients only (PrintMemory counts
// them); a label page is written as PostScript row by row.
uint64_t platformHeldBytes(const Announced&, bool) { return 0; }

base::Result<Image> decodeWithLibpng(std::string_view file) {
  if (auto s = precheck(file); !s) return base::Fail(s.error());
  return decodePNGWithLibpng(file);
}
}  // namespace codec

base::Status StreamRows(std::string_view file, RowSink& sink, const StreamOptions& opt, Route* taken) {
  if (auto s = codec::precheck(file); !s) return s;
  std::string_view format = ImageFormat(file);
  if (format.empty()) return base::Fail(codec::UnknownFormat());
  auto took = [&](Route r) {
    if (taken) *taken = r;
    return base::Status{};
  };
  if (format == "png") {
    if (opt.fast && opt.rows && pngfast::Stream(file, sink, opt.maxInflated)) return took(Route::Fast);
    sink.Drop();
    if (opt.rows && streamPNGRows(file, sink)) return took(Route::Rows);
  } else {
    if (opt.rows && streamJPEG(file, sink)) return took(Route::Rows);
  }
  // What the row paths don't take (interlaced files, and every error: the
  // whole-image decoder words it).
  sink.Drop();
  if (auto s = codec::streamWhole(file, sink); !s) return s;
  return took(Route::Whole);
}

base::Result<Image> DecodeImage(std::string_view file) {
  std::string_view format = ImageFormat(file);
  if (auto s = codec::precheck(file); !s) return base::Fail(s.error());
  if (format == "png") return decodePNG(file);
  if (format == "jpeg") return decodeJPEG(file);
  return base::Fail(codec::UnknownFormat());
}

base::Result<std::string> EncodePNG(const Image& image) {
  if (auto s = codec::checkEncodable(image.width, image.height, image.rgba.size()); !s) return base::Fail(s.error());
  std::string out;
  PngState st;
  st.out = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, pngError, pngWarning);
  if (!png) return base::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("png: out of memory");
  }
  png_set_write_fn(png, &st, pngWrite, pngFlush);
  bool ok = pngEncode(png, info, &image);
  png_destroy_write_struct(&png, &info);
  if (!ok) return base::Errorf("png: {}", st.message);
  return out;
}

}  // namespace imaging
