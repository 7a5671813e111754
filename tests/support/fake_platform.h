#pragma once
// The real platform of the build with the desktop side effects recorded instead of
// performed, and a few answers that tests set.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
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

  // Record files: each sync of one first calls this, when set (a test keeps
  // the disk busy with it); the syncs are counted. Set before any task starts.
  std::function<void()> beforeRecordSync;
  std::atomic<int> recordSyncs{0};
  Result<std::unique_ptr<RecordFolder>> openRecordFolder(const std::string& path) override {
    Result<std::unique_ptr<RecordFolder>> held = NativePlatform::openRecordFolder(path);
    if (!held) return held;
    std::unique_ptr<RecordFolder> counted = std::make_unique<CountedRecordFolder>(std::move(held).value(), *this);
    return counted;
  }

 protected:
  class CountedRecordFolder final : public RecordFolder {
   public:
    CountedRecordFolder(std::unique_ptr<RecordFolder> folder, FakePlatform& owner)
        : folder_(std::move(folder)), owner_(owner) {}
    Result<std::unique_ptr<RecordFile>> createNewFile(const std::string& name) override {
      Result<std::unique_ptr<RecordFile>> made = folder_->createNewFile(name);
      if (!made || !made.value()) return made;
      std::unique_ptr<RecordFile> counted = std::make_unique<CountedRecordFile>(std::move(made).value(), owner_);
      return counted;
    }
    Result<std::vector<File>> files() override { return folder_->files(); }
    Status removeFile(const std::string& name) override { return folder_->removeFile(name); }

   private:
    std::unique_ptr<RecordFolder> folder_;
    FakePlatform& owner_;
  };

  class CountedRecordFile final : public RecordFile {
   public:
    CountedRecordFile(std::unique_ptr<RecordFile> file, FakePlatform& owner) : file_(std::move(file)), owner_(owner) {}
    Status writeAt(std::uint64_t offset, std::string_view bytes) override { return file_->writeAt(offset, bytes); }
    Status cutTo(std::uint64_t size) override { return file_->cutTo(size); }
    Status flushToDisk() override {
      if (owner_.beforeRecordSync) owner_.beforeRecordSync();
      ++owner_.recordSyncs;
      return file_->flushToDisk();
    }

   private:
    std::unique_ptr<RecordFile> file_;
    FakePlatform& owner_;
  };

  mutable std::mutex m_;
  std::vector<std::string> browserOpened_;
  std::vector<std::string> desktopNotices_;
};

}  // namespace vk::test
