// A printing layer that prints nothing, for tests of the routes and the
// routes fuzz target: it resolves printer texts with the real rules against
// its own list of installed printers, records every job, and fails the
// jobs it is told to fail. Nothing reaches a spooler, a socket or the
// network.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/printer/resolve.h"
#include "internal/printing/printing.h"

namespace fake {

// Job is one call on a destination.
struct Job {
  std::string requested;  // the printer text it was opened with
  printer::Kind kind = printer::Kind::Installed;
  std::string label;
  std::string raw;                  // PrintRaw's bytes
  std::vector<std::string> images;  // PrintImages' files
  printing::ImageJob image;

  bool operator==(const Job&) const = default;
};

class Printing : public printing::Printing {
 public:
  // What the system would answer.
  base::Result<std::vector<printer::Printer>> installed = std::vector<printer::Printer>{};
  std::string defaultInstalled;
  std::vector<printer::Printer> discovered;
  std::map<std::string, std::string> macs;  // host -> MAC address
  // Prints on the printer of this label fail with the error.
  std::map<std::string, base::Error> failing;
  std::optional<base::Error> testPageError;
  // What network printers say of themselves, by the name they are asked
  // under; "unknown" for any other.
  std::map<std::string, printing::PrinterState> states;

  // What it was asked.
  std::vector<Job> jobs;
  std::vector<std::string> testPages;  // labels
  int discoveries = 0;
  int forgotten = 0;
  std::vector<std::string> stateAsked;  // names, in order

  base::Result<std::unique_ptr<printing::Destination>> Open(const std::string& requested,
                                                            const config::Config& settings) override {
    printer::Inventory inventory{[this] { return installed; }, [this] { return defaultInstalled; }};
    auto target = printer::resolveWith(requested, settings.NetworkPrinters, inventory);
    if (!target) return base::Fail(target.error());
    Job opened;
    opened.requested = requested;
    opened.kind = target->kind;
    opened.label = target->kind == printer::Kind::Network ? target->address : target->name;
    return std::make_unique<Destination>(this, std::move(opened));
  }

  base::Result<std::vector<printer::Printer>> Installed() override { return installed; }
  std::vector<std::string> InstalledNames() override {
    std::vector<std::string> names;
    if (installed)
      for (const auto& p : *installed) names.push_back(p.Name);
    return names;
  }
  std::string DefaultInstalled() override { return defaultInstalled; }

  std::vector<printer::Printer> Network(const base::Context::Ptr&, const config::Config& settings) override {
    std::vector<printer::Printer> list = printing::PinnedPrinters(settings);
    if (!settings.EnableDiscovery) return list;
    ++discoveries;
    list.insert(list.end(), discovered.begin(), discovered.end());
    return list;
  }
  std::vector<printer::Printer> Discover(const base::Context::Ptr&) override {
    ++discoveries;
    return discovered;
  }
  void ForgetDiscovered() override { ++forgotten; }
  std::vector<printing::PrinterState> States(const std::vector<printer::Printer>& printers,
                                             const config::Config&) override {
    std::vector<printing::PrinterState> out;
    for (const auto& p : printers) {
      stateAsked.push_back(p.Name);
      auto it = states.find(p.Name);
      out.push_back(it == states.end() ? printing::PrinterState{"unknown", ""} : it->second);
    }
    return out;
  }
  std::string LookupMAC(std::string_view host) override {
    auto it = macs.find(std::string(host));
    return it == macs.end() ? "" : it->second;
  }

 private:
  class Destination : public printing::Destination {
   public:
    Destination(Printing* owner, Job opened) : owner_(owner), opened_(std::move(opened)) {}

    printer::Kind Kind() const override { return opened_.kind; }
    const std::string& Label() const override { return opened_.label; }

    base::Status PrintRaw(std::string_view data) override {
      Job job = opened_;
      job.raw = std::string(data);
      return record(std::move(job));
    }
    base::Status PrintImages(const std::vector<std::string_view>& files, const printing::ImageJob& image) override {
      Job job = opened_;
      job.images.assign(files.begin(), files.end());
      job.image = image;
      return record(std::move(job));
    }
    // The page is a text that names the printer and the size: what the
    // routes do with it is what counts, not its pixels.
    base::Result<std::string> TestPage(double widthMM, double heightMM) override {
      if (owner_->testPageError) return base::Fail(*owner_->testPageError);
      owner_->testPages.push_back(opened_.label);
      return fmt::format("test page: {} {}x{}", opened_.label, widthMM, heightMM);
    }

   private:
    base::Status record(Job job) {
      owner_->jobs.push_back(std::move(job));
      if (auto it = owner_->failing.find(opened_.label); it != owner_->failing.end()) return base::Fail(it->second);
      return {};
    }

    Printing* owner_;
    Job opened_;
  };
};

}  // namespace fake
