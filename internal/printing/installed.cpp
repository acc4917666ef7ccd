#include "internal/printing/installed.h"

#include "internal/printing/image_budget.h"
#include "internal/spooler/spooler.h"

namespace printing {

base::Status InstalledPrinter::PrintRaw(std::string_view data) { return spooler::RawPrint(name_, data); }

base::Status InstalledPrinter::PrintImages(const std::vector<std::string_view>& files, const ImageJob& job) {
  // The memory the images can take is reserved before any is decoded, and
  // held until the job is out.
  auto held = reserveImages(files, true, 0);
  if (!held) return base::Fail(held.error());
  return spooler::PrintImages(name_, std::vector<std::string>(files.begin(), files.end()), job.widthMM, job.heightMM);
}

}  // namespace printing
