#include "tools/cap_writer.h"

#include <fmt/format.h>

#include "core/text.h"

namespace vk {

void CapWriter::write(std::string_view bytes) {
  const auto half = static_cast<std::size_t>(limit / 2);
  if (head.size() < half) {
    const std::size_t take = std::min(half - head.size(), bytes.size());
    head.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail.append(bytes);
  if (tail.size() > 2 * half) {
    dropped += static_cast<std::int64_t>(tail.size() - half);
    tail.erase(0, tail.size() - half);
  }
}

CapWriter::Text CapWriter::string() const { return string(nullptr); }

CapWriter::Text CapWriter::string(const Decode& decode, std::size_t skip) const {
  const auto half = static_cast<std::size_t>(limit / 2);
  std::string_view kept = tail;
  std::int64_t left = dropped;
  if (kept.size() > half) {
    left += static_cast<std::int64_t>(kept.size() - half);
    kept.remove_prefix(kept.size() - half);
  }
  const std::string_view front = std::string_view(head).substr(std::min(skip, head.size()));
  std::string raw = decode ? decode(front) : std::string(front);
  if (left != 0) raw += fmt::format("\n\n… [đã lược bỏ {} byte ở giữa] …\n\n", left);
  raw += decode ? decode(kept) : std::string(kept);
  return {repairUtf8(raw), left != 0};
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inInvalidRun = false;
  std::size_t copyFrom = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      inInvalidRun = false;
      continue;
    }
    const Utf8Step step = decodeUtf8(bytes, i);
    if (step.valid) {
      i += step.length;
      inInvalidRun = false;
      continue;
    }
    out.append(bytes.substr(copyFrom, i - copyFrom));
    if (!inInvalidRun) out += "\xEF\xBF\xBD";
    inInvalidRun = true;
    copyFrom = ++i;
  }
  out.append(bytes.substr(copyFrom));
  return out;
}

}  // namespace vk
