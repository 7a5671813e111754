#include "platform/linux/pci_names.h"

#include <fmt/format.h>

#include <fstream>

namespace vk {

std::string pciDeviceName(const std::string& idsPath, std::uint16_t vendor, std::uint16_t device) {
  // Vendors start at the margin, their devices one tab in, subsystems two.
  std::ifstream ids(idsPath);
  const std::string vendorKey = fmt::format("{:04x}  ", vendor);
  const std::string deviceKey = fmt::format("\t{:04x}  ", device);
  std::string line, vendorName;
  while (std::getline(ids, line)) {
    if (vendorName.empty()) {
      if (line.starts_with(vendorKey)) vendorName = line.substr(vendorKey.size());
    } else if (line.starts_with(deviceKey)) {
      return vendorName + " " + line.substr(deviceKey.size());
    } else if (!line.empty() && line[0] != '\t' && line[0] != '#') {
      break;
    }
  }
  return "";
}

}  // namespace vk
