#pragma once
// A folder of many empty files under the system's temporary folder, removed
// with the object: the crowded folder that listings are measured on.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace vk::test {

class CrowdedFolder {
 public:
  explicit CrowdedFolder(int entries) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-crowded-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    for (int i = 0; i < entries; ++i) {
      char name[64];
      // Counting down, so that the first names in order come last from the disk.
      std::snprintf(name, sizeof name, "/entry-with-a-name-of-some-length-%07d", entries - i);
      const int fd = ::open((path_ + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return;
      ::close(fd);
    }
    made_ = true;
  }
  CrowdedFolder(const CrowdedFolder&) = delete;
  CrowdedFolder& operator=(const CrowdedFolder&) = delete;
  ~CrowdedFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool made() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace vk::test
