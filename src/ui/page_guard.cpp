#include "ui/page_guard.h"

#include <algorithm>

#include "core/app.h"

namespace vk::ui {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes as long for every value of a given length, so that how soon a wrong
// guess is refused tells nothing of the secret.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differs = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differs == 0;
}

}  // namespace

std::vector<std::string_view> cookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string_view> values;
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimmed(pair.substr(0, equals)) == name) values.push_back(trimmed(pair.substr(equals + 1)));
  }
  return values;
}

std::string PageGuard::issue(Clock::time_point now, Clock::duration lifetime) {
  std::string token = randHex(platform_, 16);
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [now](const auto& t) { return t.second <= now; });
  tokens_.emplace_back(token, now + lifetime);
  return token;
}

std::optional<std::string> PageGuard::redeem(std::string_view token, Clock::time_point now) {
  std::string fresh = randHex(platform_, 16);
  std::lock_guard lock(mu_);
  const auto found = std::find_if(tokens_.begin(), tokens_.end(),
                                  [token](const auto& t) { return sameSecret(t.first, token); });
  if (found == tokens_.end()) return std::nullopt;
  const bool inTime = found->second > now;
  tokens_.erase(found);
  if (!inTime) return std::nullopt;
  cookie_ = fresh;
  return fresh;
}

bool PageGuard::admits(std::string_view cookieHeader) const {
  std::lock_guard lock(mu_);
  if (cookie_.empty()) return false;
  const std::vector<std::string_view> values = cookieValues(cookieHeader, pageCookieName);
  return std::any_of(values.begin(), values.end(), [this](std::string_view v) { return sameSecret(v, cookie_); });
}

}  // namespace vk::ui
