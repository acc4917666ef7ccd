// Finding network printers that take raw data on port 9100: mDNS browsing
// and a sweep of the local /24 subnets, side by side within one time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/mdns/browser.h"
#include "internal/netif/netif.h"
#include "internal/printer/printer.h"

namespace netprinter {

inline constexpr int kSweepParallelProbes = 64;
inline constexpr std::chrono::milliseconds kProbeTimeout{1200};
inline constexpr int kPrinterPort = 9100;
inline const std::vector<std::string> kBrowsedServices = {"_pdl-datastream._tcp", "_printer._tcp", "_ipp._tcp"};

// What discovery needs from the system; tests replace it.
struct DiscoveryEnv {
  std::function<bool(const std::string& address, std::chrono::milliseconds timeout)> probe;
  std::function<base::Result<std::vector<netif::Interface>>()> interfaces;
  std::function<base::Result<std::unique_ptr<mdns::Browser>>()> newBrowser;

  static DiscoveryEnv System();
};

// DiscoverNetworkPrinters runs both methods until ctx ends or limit passes;
// returns one record per address, sorted by address. Never fails.
std::vector<printer::Printer> DiscoverNetworkPrinters(const base::Context::Ptr& ctx, std::chrono::milliseconds limit,
                                             const DiscoveryEnv& env = DiscoveryEnv::System());

std::vector<printer::Printer> mdnsBrowse(const base::Context::Ptr& ctx, const DiscoveryEnv& env);
std::vector<printer::Printer> sweepSubnets(const base::Context::Ptr& ctx, const DiscoveryEnv& env);
std::vector<std::string> localSubnets(const DiscoveryEnv& env);
std::string firstIPv4(const mdns::Entry& entry);
// languageHint reads the command language from an mDNS answer's TXT
// strings: the "pdl" MIME types, the IEEE 1284 command set ("usb_CMD"),
// then the "product" and "ty" names. "zpl", "epl", "tspl", "cpcl" or
// "escpos"; "" when none of them names one.
std::string languageHint(const std::vector<std::string>& txt);

}  // namespace netprinter
