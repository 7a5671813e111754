#include "platform/windows/program_data.h"

namespace vk {

std::string programDataInstallDir(const std::optional<std::string>& programData) {
  std::string base = programData && !programData->empty() ? *programData : "C:\\ProgramData";
  for (char& c : base)
    if (c == '/') c = '\\';
  while (!base.empty() && base.back() == '\\') base.pop_back();
  return base + "\\Velkaro\\Agent";
}

}  // namespace vk
