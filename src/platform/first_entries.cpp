#include "platform/first_entries.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vk {

namespace {

// std::string compares bytes as unsigned values: byte order of the UTF-8 form.
bool before(const Platform::FolderEntry& a, const Platform::FolderEntry& b) { return a.name < b.name; }

}  // namespace

void FirstEntries::offer(std::string_view name, Platform::EntryKind kind) {
  ++total_;
  if (limit_ == 0) return;
  if (kept_.size() < limit_) {
    kept_.push_back({std::string(name), kind});
    std::push_heap(kept_.begin(), kept_.end(), before);
    return;
  }
  if (name >= std::string_view(kept_.front().name)) return;
  std::pop_heap(kept_.begin(), kept_.end(), before);
  kept_.back().name.assign(name);
  kept_.back().kind = kind;
  std::push_heap(kept_.begin(), kept_.end(), before);
}

std::vector<Platform::FolderEntry> FirstEntries::sorted() && {
  std::sort_heap(kept_.begin(), kept_.end(), before);
  return std::move(kept_);
}

Result<std::vector<Platform::FolderEntry>> Platform::listFolder(const std::string& path) {
  std::vector<FolderEntry> entries;
  if (Status read = readFolder(path, [&](std::string_view name, EntryKind kind) {
        entries.push_back({std::string(name), kind});
      });
      !read)
    return read.error();
  return entries;
}

Result<Platform::FolderStart> Platform::firstEntries(const std::string& path, std::size_t limit) {
  FirstEntries first(limit);
  if (Status read = readFolder(path, [&](std::string_view name, EntryKind kind) { first.offer(name, kind); }); !read)
    return read.error();
  FolderStart start;
  start.total = first.total();
  start.entries = std::move(first).sorted();
  return start;
}

}  // namespace vk
