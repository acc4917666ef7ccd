// Network receipt printers: raw bytes on one TCP connection, reachability
// probes, and the ESC/POS raster stream for images.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/printer/image.h"

namespace printer {

inline constexpr std::chrono::milliseconds kConnectTimeout{1200};
inline constexpr std::chrono::milliseconds kWriteDeadline{15000};
inline constexpr int64_t kDefaultReceiptWidth = 576;

// How grey becomes black and white dots on a receipt printer. Threshold is
// the plain rule (a dot is black below luminance 128); the others spread
// the difference for photos: Floyd-Steinberg and Atkinson error diffusion,
// and ordered dithering with an 8x8 Bayer matrix. All work on the same
// luminance, with transparent pixels white.
enum class Dither { Threshold, FloydSteinberg, Atkinson, Bayer };

// ParseDither reads a request's name for a mode ("" is threshold); false
// for an unknown name.
bool ParseDither(std::string_view name, Dither* out);

// SendRaw delivers data to address (host:port) in one TCP connection.
base::Status SendRaw(const std::string& address, std::string_view data);
// Probe tells whether a TCP connection to address succeeds within timeout.
bool Probe(const std::string& address, std::chrono::milliseconds timeout);
// ImageToESCPOS converts an image to an ESC/POS stream (initialise, GS v 0
// raster at widthDots, feed, cut); empty for an image without pixels.
std::string ImageToESCPOS(const Image& image, int64_t widthDots, Dither dither = Dither::Threshold);

}  // namespace printer
