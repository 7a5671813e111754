// The value forms of the Windows management interface, read on any system.
#include "platform/windows/cim_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

namespace vk {
namespace {

std::optional<std::chrono::system_clock::time_point> at(std::time_t epochSeconds) {
  return std::chrono::system_clock::from_time_t(epochSeconds);
}

TEST(CimValues, DateTimes) {
  const struct {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> moment;
  } cases[] = {
      // 2024-03-09 14:05:09 local, seen from zones east and west of UTC.
      {"20240309140509.000000+000", at(1709993109)},
      {"20240309140509.000000+420", at(1709993109 - 7 * 3600)},
      {"20240309140509.000000-300", at(1709993109 + 5 * 3600)},
      {"20240309140509.000000+330", at(1709993109 - 5 * 3600 - 30 * 60)},
      // The offset carries the moment across the new year.
      {"20211231235959.000000-060", at(1640995199 + 3600)},
      {"20240229000000.000000+000", at(1709164800)},
      // Microseconds do not reach the second, and may be unknown.
      {"20240309140509.999999+000", at(1709993109)},
      {"20240309140509.******+420", at(1709993109 - 7 * 3600)},
      {"2024030914****.******+420", std::nullopt},
      {"20240309140509.000000+***", std::nullopt},
      {"**************.******+***", std::nullopt},
      {"", std::nullopt},
      {"20240309", std::nullopt},
      {"20240309140509.000000+42", std::nullopt},
      {"20240309140509.000000+4200", std::nullopt},
      {" 20240309140509.000000+420", std::nullopt},
      {"00000001000000.000000:000", std::nullopt},  // an interval, not a moment
      {"20240309140509,000000+000", std::nullopt},
      {"2024030914050x.000000+000", std::nullopt},
      {"20241309140509.000000+000", std::nullopt},
      {"20230229000000.000000+000", std::nullopt},
      {"20240309240000.000000+000", std::nullopt},
      {"20240309146009.000000+000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCimDateTime(c.text), c.moment) << c.text;
}

TEST(CimValues, CountsFromText) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"17179869184", 17179869184ull},
      {"0042", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"12kB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCimUint64(c.text), c.value) << c.text;
}

TEST(CimValues, Ipv4AddressesAmongAnAdaptersAddresses) {
  const struct {
    const char* address;
    bool ipv4;
  } cases[] = {
      {"192.168.1.20", true},
      {"10.0.0.1", true},
      {"fe80::1c2d:3e4f:5a6b:7c8d", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false},
      {"", false},
      {".1.2.3", false},
      {"127", false},
      {"\xd9\xa1\xd9\xa2.0.0.1", false},  // digits, but not ASCII ones
  };
  for (const auto& c : cases) EXPECT_EQ(isIpv4Address(c.address), c.ipv4) << c.address;
}

}  // namespace
}  // namespace vk
