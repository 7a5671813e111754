#pragma once
// The output sink of one stream of a command: keeps the first and the last
// bytes within a budget, however much the command prints.
#include <cstdint>
#include <functional>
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
  // The same, with the kept bytes of a legacy code page turned into UTF-8
  // before the marker goes between them; skip leaves out the first bytes.
  using Decode = std::function<std::string(std::string_view)>;
  Text string(const Decode& decode, std::size_t skip = 0) const;
  // The first bytes kept, as written.
  std::string_view front() const { return head; }

 private:
  std::int64_t limit;
  std::string head;
  std::string tail;
  std::int64_t dropped = 0;
};

// Every maximal run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string repairUtf8(std::string_view bytes);

}  // namespace vk
