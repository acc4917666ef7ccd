// A network printer as a destination: raw bytes over TCP to its port, images
// as ESC/POS rasters or as labels in the printer's language. Delivery learns a pinned printer's MAC address after
// its first send and finds a moved one again by it (delivery.h).
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/labelcode/labelcode.h"
#include "internal/printing/delivery.h"
#include "internal/printing/printing.h"

namespace printing {

class NetworkPrinter : public Destination {
 public:
  // requested is the printer text as the request gave it: only a pinned
  // name, unchanged, takes part in MAC learning and address recovery.
  NetworkPrinter(std::string requested, printer::Target target, config::Config settings,
                 DeliveryDeps deps = systemDelivery());

  printer::Kind Kind() const override { return printer::Kind::Network; }
  const std::string& Label() const override { return target_.address; }
  base::Status PrintRaw(std::string_view data) override;
  // The language of a pinned printer's settings, or else the job's, picks
  // the encoder. On a receipt printer the printer's own width in dots (or
  // the settings' receipt width) decides the size, and the label size plays
  // no part; on a label printer each image is a label of the job's size at
  // the printer's dpi. All images go in one connection, each with its
  // feed and cut, or as a label of its own.
  base::Status PrintImages(const std::vector<std::string_view>& files, const ImageJob& job) override;

 private:
  base::Status printLabels(const std::vector<std::string_view>& files, const ImageJob& job,
                           labelcode::Language language, const config::PinnedPrinter& speaks);

  std::string requested_;
  printer::Target target_;
  config::Config settings_;
  DeliveryDeps deps_;
};

}  // namespace printing
