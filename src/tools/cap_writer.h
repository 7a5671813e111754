#pragma once
// The output sink of one stream of a command: keeps the first and the last
// bytes within a budget, however much the command prints.
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

class CapWriter {
 public:
  static constexpr std::int64_t defaultLimit = 98304;

  explicit CapWriter(std::int64_t limit = defaultLimit) : limit(limit) {}

  // Takes every byte; memory stays within the budget plus one write.
  void write(std::string_view bytes);

  struct Text {
    std::string text;  // valid UTF-8
    bool truncated;    // bytes were left out
  };
  // The head, the elision marker when bytes were dropped, then the tail.
  Text string() const;

 private:
  std::int64_t limit;
  std::string head;
  std::string tail;
  std::int64_t dropped = 0;
};

// Every maximal run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string repairUtf8(std::string_view bytes);

}  // namespace vk
