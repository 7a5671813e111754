#pragma once
// The first entries of a folder in byte order of their names, kept while the
// folder is read: a folder of any size costs only the entries kept.
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vk {

class FirstEntries {
 public:
  explicit FirstEntries(std::size_t limit) : limit_(limit) {}

  // The name is copied only when it is among the first so far.
  void offer(std::string_view name, Platform::EntryKind kind);
  // How many were offered.
  std::size_t total() const { return total_; }
  // The ones kept, in byte order of their names.
  std::vector<Platform::FolderEntry> sorted() &&;

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  // A heap whose top is the last name in order that is kept.
  std::vector<Platform::FolderEntry> kept_;
};

}  // namespace vk
