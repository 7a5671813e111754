#pragma once
// The real Linux platform with the desktop side effects recorded instead of
// performed, and a few answers that tests set.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"

namespace vk::test {

class FakePlatform : public LinuxPlatform {
 public:
  std::optional<bool> elevated;  // unset: the real answer

  bool isElevated() override { return elevated ? *elevated : LinuxPlatform::isElevated(); }

  void openBrowser(const std::string& url) override {
    std::lock_guard lock(m_);
    browserOpened_.push_back(url);
  }
  std::vector<std::string> browserOpened() const {
    std::lock_guard lock(m_);
    return browserOpened_;
  }

 protected:
  mutable std::mutex m_;
  std::vector<std::string> browserOpened_;
};

}  // namespace vk::test
