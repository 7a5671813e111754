#pragma once
// A change to the machine in the customer's words: one line per change.
#include <cstddef>
#include <string>

#include "policy/places_difference.h"

namespace vk {

// A line's length in code points, its "…" aside.
inline constexpr std::size_t changeWordsLimit = 400;

// "Thêm dịch vụ chạy cùng máy: …", "Gỡ chương trình: …", "Đổi máy chủ proxy: …"
std::string changeWords(const PlaceChange& change);

}  // namespace vk
