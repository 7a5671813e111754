#include "platform/first_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vk {
namespace {

std::vector<std::string> namesOf(const std::vector<Platform::FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const Platform::FolderEntry& e : entries) out.push_back(e.name);
  return out;
}

// Whatever order the system reads the folder in, the first names in byte
// order of their UTF-8 form are kept, with the kind each came with.
TEST(FirstEntries, KeepsTheFirstNamesInByteOrderWhateverTheReadingOrder) {
  const struct {
    const char* name;
    std::size_t limit;
    std::vector<std::string> offered;
    std::vector<std::string> kept;
  } cases[] = {
      {"fewer than the limit", 5, {"c", "a", "b"}, {"a", "b", "c"}},
      {"as many as the limit", 3, {"c", "a", "b"}, {"a", "b", "c"}},
      {"read last to first", 2, {"e", "d", "c", "b", "a"}, {"a", "b"}},
      {"read first to last", 2, {"a", "b", "c", "d", "e"}, {"a", "b"}},
      {"the first ones in the middle", 2, {"x", "m", "b", "a", "z", "c"}, {"a", "b"}},
      {"bytes past ASCII come after it", 3, {"\xC3\xA9t\xC3\xA9", "Zeta", "zeta", "_x"}, {"Zeta", "_x", "zeta"}},
      {"a prefix before its longer names", 2, {"ab", "abc", "a"}, {"a", "ab"}},
      {"none kept", 0, {"a", "b"}, {}},
      {"an empty folder", 4, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstEntries first(c.limit);
    for (std::size_t i = 0; i < c.offered.size(); ++i)
      first.offer(c.offered[i], i % 2 == 0 ? Platform::EntryKind::folder : Platform::EntryKind::other);
    EXPECT_EQ(first.total(), c.offered.size());
    const std::vector<Platform::FolderEntry> kept = std::move(first).sorted();
    EXPECT_EQ(namesOf(kept), c.kept);
    for (const Platform::FolderEntry& e : kept) {
      const std::size_t at =
          static_cast<std::size_t>(std::find(c.offered.begin(), c.offered.end(), e.name) - c.offered.begin());
      EXPECT_EQ(e.kind, at % 2 == 0 ? Platform::EntryKind::folder : Platform::EntryKind::other) << e.name;
    }
  }
}

}  // namespace
}  // namespace vk
