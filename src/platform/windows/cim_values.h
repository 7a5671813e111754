#pragma once
// The text forms in which the management interface hands out values, read
// without the system so they are checked on every build.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk {

// "yyyymmddHHMMSS.mmmmmmsUUU": the local wall time followed by its offset
// from UTC in minutes. Unset for anything else, including the asterisks that
// stand for unknown fields; only the microseconds may be left unknown.
std::optional<std::chrono::system_clock::time_point> parseCimDateTime(std::string_view text);

// 64-bit counts come as decimal text, since automation has no such integer.
// Unset unless the whole text is ASCII digits that fit.
std::optional<std::uint64_t> parseCimUint64(std::string_view text);

// Whether an adapter's address is an IPv4 one: digits then a dot. IPv6
// addresses never have a dot right after their first group.
bool isIpv4Address(std::string_view address);

}  // namespace vk
