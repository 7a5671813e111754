#include "platform/windows/cim_values.h"

#include <charconv>

namespace vk {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at [at, at + n), or unset when any of them is not one.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseCimDateTime(std::string_view text) {
  using namespace std::chrono;
  // An interval has ':' where a moment has its offset's sign.
  if (text.size() != 25 || text[14] != '.' || (text[21] != '+' && text[21] != '-')) return std::nullopt;
  for (std::size_t i = 15; i < 21; ++i)
    if (!isDigit(text[i]) && text[i] != '*') return std::nullopt;
  const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 4, 2), d = digitsAt(text, 6, 2);
  const auto h = digitsAt(text, 8, 2), mi = digitsAt(text, 10, 2), s = digitsAt(text, 12, 2);
  const auto offset = digitsAt(text, 22, 3);
  if (!y || !mo || !d || !h || !mi || !s || !offset) return std::nullopt;
  if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day day{year{*y}, month{static_cast<unsigned>(*mo)}, std::chrono::day{static_cast<unsigned>(*d)}};
  if (!day.ok()) return std::nullopt;
  const minutes east{text[21] == '-' ? -*offset : *offset};
  const sys_seconds local = sys_days{day} + hours{*h} + minutes{*mi} + seconds{*s};
  return time_point_cast<system_clock::duration>(local - east);
}

std::optional<std::uint64_t> parseCimUint64(std::string_view text) {
  if (text.empty() || !isDigit(text.front())) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isIpv4Address(std::string_view address) {
  std::size_t i = 0;
  while (i < address.size() && isDigit(address[i])) ++i;
  return i > 0 && i < address.size() && address[i] == '.';
}

}  // namespace vk
