#pragma once
// The real platform of the build with the desktop side effects recorded instead of
// performed, and a few answers that tests set.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native_platform.h"

namespace vk::test {

class FakePlatform : public NativePlatform {
 public:
  std::optional<bool> elevated;  // unset: the real answer

  bool isElevated() override { return elevated ? *elevated : NativePlatform::isElevated(); }

  void openBrowser(const std::string& url) override {
    std::lock_guard lock(m_);
    browserOpened_.push_back(url);
  }
  std::vector<std::string> browserOpened() const {
    std::lock_guard lock(m_);
    return browserOpened_;
  }

  // Environment seen through getEnv: a name set here hides the process's own.
  // Set before any task starts.
  std::map<std::string, std::string> env;
  std::optional<std::string> getEnv(std::string_view name) override {
    if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
    return NativePlatform::getEnv(name);
  }

  void showDesktopNotice(const std::string& text) override {
    std::lock_guard lock(m_);
    desktopNotices_.push_back(text);
  }
  std::vector<std::string> desktopNotices() const {
    std::lock_guard lock(m_);
    return desktopNotices_;
  }

 protected:
  mutable std::mutex m_;
  std::vector<std::string> browserOpened_;
  std::vector<std::string> desktopNotices_;
};

}  // namespace vk::test
