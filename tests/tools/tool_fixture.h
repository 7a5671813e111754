#pragma once
// Shared set-up of the tool tests: an App on the real Linux platform whose
// home folder, environment and temporary folder the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/json.h"
#include "support/fake_platform.h"
#include "tools/dispatch.h"

namespace vk::test {

// A child whose tree kill does nothing, as when taskkill is missing.
class ChildWithoutTreeKill : public Platform::ChildProcess {
 public:
  explicit ChildWithoutTreeKill(std::unique_ptr<ChildProcess> real) : real_(std::move(real)) {}
  bool copyOutputUntil(Until what, const Sink& sink,
                       std::chrono::steady_clock::time_point deadline) override {
    return real_->copyOutputUntil(what, sink, deadline);
  }
  void wake() override { real_->wake(); }
  void closeOutput() override { real_->closeOutput(); }
  Result<std::uint32_t> exitStatus() override { return real_->exitStatus(); }
  Status killTree() override { return fail("taskkill: không tìm thấy"); }
  void kill() override { real_->kill(); }

 private:
  std::unique_ptr<ChildProcess> real_;
};

class ToolPlatform : public FakePlatform {
 public:
  std::string home = "/home/kh";
  std::string temp;
  bool treeKillFails = false;
  // Looked up first; unset names fall through to the real environment.
  std::map<std::string, std::optional<std::string>, std::less<>> env;

  Result<std::string> homeDir() override {
    if (home.empty()) return fail("không xác định được thư mục nhà");
    return home;
  }
  std::string tempDir() override { return temp.empty() ? FakePlatform::tempDir() : temp; }
  std::optional<std::string> getEnv(std::string_view name) override {
    if (const auto it = env.find(name); it != env.end()) return it->second;
    return FakePlatform::getEnv(name);
  }
  Result<std::unique_ptr<ChildProcess>> startProcess(const ProcessSpec& launch) override {
    Result<std::unique_ptr<ChildProcess>> child = FakePlatform::startProcess(launch);
    if (!child || !treeKillFails) return child;
    std::unique_ptr<ChildProcess> wrapped = std::make_unique<ChildWithoutTreeKill>(std::move(child).value());
    return wrapped;
  }
};

// A folder of the test's own, removed with everything in it afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    // A name no other test process picks, made by the folder's creation
    // itself; the same on every system the tests run on.
    static std::atomic<unsigned> counter{0};
    const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          ("vk-tools-" + std::to_string(seed % 1000000007ull) + "-" + std::to_string(counter++));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no scratch folder");
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Timings quickTimings() {
  Timings t;
  t.killGrace = std::chrono::milliseconds(300);
  t.drainLimit = std::chrono::milliseconds(300);
  return t;
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    platform.temp = scripts.path().string();
    app = newApp("wss://relay.example/agent/connect", platform, console, quickTimings());
  }

  Result<Payload> call(const std::string& tool, const Json& args) {
    return execTool(*app, tool, encodeJson(args));
  }
  Result<Payload> call(const std::string& tool, std::string_view rawArgs) {
    return execTool(*app, tool, rawArgs);
  }

  // The payload of a call that must succeed, as the technician reads it.
  Json payload(const std::string& tool, const Json& args) {
    Result<Payload> r = call(tool, args);
    if (!r.ok()) {
      ADD_FAILURE() << tool << " failed: " << r.error().message;
      return Json();
    }
    return r.value() ? Json::parse(encodeJson(*r.value())) : Json();
  }

  std::string errorOf(const std::string& tool, const Json& args) {
    Result<Payload> r = call(tool, args);
    if (r.ok()) {
      ADD_FAILURE() << tool << " succeeded: " << encodeJson(r.value().value_or(Json()));
      return "";
    }
    return r.error().message;
  }

  ToolPlatform platform;
  CapturedConsole console;
  ScratchFolder scripts;
  std::unique_ptr<App> app;
};

}  // namespace vk::test
