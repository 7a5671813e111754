#pragma once
// The Linux implementation of the platform layer. Each area lives in a file of
// its own under platform/linux; this class only gathers them.
#include "platform/platform.h"

namespace vk {

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform();

  bool isElevated() override;
  bool relaunchElevated(const std::vector<std::string>& args) override;
  Result<std::string> executablePath() override;
  std::string osName() override;
  std::string archName() override;
  void openBrowser(const std::string& url) override;
  std::string hostName() override;
  std::string accountName() override;
  Result<std::string> homeDir() override;
  Result<std::string> workingDir() override;
  std::string tempDir() override;
  std::optional<std::string> getEnv(std::string_view name) override;
  void secureRandom(std::span<std::uint8_t> out) override;
  void holdTerminateSignals() override;
  void onFirstTerminateSignal(std::function<void()> handler) override;
};

}  // namespace vk
