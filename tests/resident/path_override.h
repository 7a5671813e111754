#pragma once
// Stand-in helper programs: a folder of scripts put in front of PATH for the
// length of a test, so the agent starts them instead of the real ones.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "temp_folder.h"

namespace vk::test {

class StandInPrograms {
 public:
  StandInPrograms() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", bin_.path().c_str(), 1);
  }
  ~StandInPrograms() { setenv("PATH", saved_.c_str(), 1); }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  // A shell script named `name` with the given body.
  void add(const std::string& name, const std::string& body) const {
    const std::string path = bin_ / name;
    writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // Where the scripts may leave what they saw.
  std::string file(const std::string& name) const { return bin_ / name; }

 private:
  TempFolder bin_{"vk-bin-"};
  std::string saved_;
};

}  // namespace vk::test
