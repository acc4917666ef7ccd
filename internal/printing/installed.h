// An installed printer as a destination: RAW jobs and label images through
// the system's spooler (winspool and GDI on Windows, CUPS on Linux).
#pragma once

#include <string>

#include "internal/printing/printing.h"

namespace printing {

class InstalledPrinter : public Destination {
 public:
  explicit InstalledPrinter(std::string name) : name_(std::move(name)) {}

  printer::Kind Kind() const override { return printer::Kind::Installed; }
  const std::string& Label() const override { return name_; }
  base::Status PrintRaw(std::string_view data) override;
  // The images go as they are, one page per image at the label size; the
  // spooler's driver does the dots.
  base::Status PrintImages(const std::vector<std::string_view>& files, const ImageJob& job) override;

 private:
  std::string name_;
};

}  // namespace printing
