#pragma once
#include <cstdint>
#include <string>

namespace vk {

// "Vendor Device" as the PCI id database at idsPath names them; empty when
// the database or either id is missing.
std::string pciDeviceName(const std::string& idsPath, std::uint16_t vendor, std::uint16_t device);

}  // namespace vk
