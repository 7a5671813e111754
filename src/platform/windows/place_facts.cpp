#include "platform/windows/place_facts.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vk {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool equalNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && startsWithNoCase(a, b); }

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isStockHostsLine(const std::vector<std::string_view>& fields) {
  static constexpr std::array<std::string_view, 4> kLoopbackNames = {"localhost", "localhost.localdomain",
                                                                      "ip6-localhost", "ip6-loopback"};
  if (fields[0] != "127.0.0.1" && fields[0] != "::1") return false;
  return std::all_of(fields.begin() + 1, fields.end(), [](std::string_view name) {
    return std::any_of(kLoopbackNames.begin(), kLoopbackNames.end(),
                       [name](std::string_view stock) { return equalNoCase(name, stock); });
  });
}

}  // namespace

std::string composeFacts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += "; ";
    for (const char c : part) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return out;
}

std::string cutText(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  static constexpr std::string_view kMark = "\xE2\x80\xA6";
  if (bytes < kMark.size()) return std::string();
  std::size_t end = bytes - kMark.size();
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + std::string(kMark);
}

std::optional<std::chrono::system_clock::time_point> fromFileTime(std::uint64_t ticks) {
  if (ticks == 0) return std::nullopt;
  // 1601-01-01 to 1970-01-01 in 100 ns ticks.
  constexpr std::uint64_t kToUnixEpoch = 116444736000000000ull;
  const auto sinceUnix = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kToUnixEpoch));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
}

bool PlacesCollector::add(PlaceKind kind, std::string_view name, std::string_view facts,
                          std::optional<std::chrono::system_clock::time_point> writtenAt) {
  if (snapshot_.cut) {
    markUnfinished(kind);
    return false;
  }
  PlaceItem item;
  item.kind = kind;
  item.name = cutText(name, bounds_.maxNameBytes);
  item.facts = cutText(facts, bounds_.maxFactsBytes);
  item.digest = placeDigest(facts);
  item.writtenAt = writtenAt;
  const std::size_t size = item.name.size() + item.facts.size() + sizeof(PlaceItem);
  if (snapshot_.items.size() >= bounds_.maxItems || bytes_ + size > bounds_.maxTotalBytes) {
    snapshot_.cut = true;
    markUnfinished(kind);
    return false;
  }
  bytes_ += size;
  snapshot_.items.push_back(std::move(item));
  return true;
}

void PlacesCollector::markUnfinished(PlaceKind kind) {
  std::vector<PlaceKind>& kinds = snapshot_.unfinished;
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
}

void PlacesCollector::unreadable(std::string_view place) {
  if (snapshot_.unreadable.size() < bounds_.maxUnreadable)
    snapshot_.unreadable.push_back(cutText(place, bounds_.maxNameBytes));
}

HostsLines hostsLinesOfNote(std::string_view fileText, std::size_t limit) {
  HostsLines result;
  std::vector<HostsLine>& out = result.lines;
  std::size_t start = 0;
  while (start < fileText.size()) {
    std::size_t end = fileText.find('\n', start);
    if (end == std::string_view::npos) end = fileText.size();
    std::string_view line = fileText.substr(start, end - start);
    start = end + 1;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> fields = words(line);
    // An address alone names no host, and the resolver skips it.
    if (fields.size() < 2 || isStockHostsLine(fields)) continue;
    if (out.size() >= limit) {
      ++result.leftOut;
      continue;
    }
    HostsLine found;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (i > 1) found.names += ' ';
      found.names += fields[i];
    }
    found.line = std::string(fields[0]) + ' ' + found.names;
    // The same names twice (an IPv4 and an IPv6 line) stay two items.
    const auto sameNames = [&](const HostsLine& l) { return l.names == found.names; };
    if (std::any_of(out.begin(), out.end(), sameNames)) found.names += " (" + std::string(fields[0]) + ")";
    out.push_back(std::move(found));
  }
  return result;
}

std::string registryDisplayPath(std::string_view kernelPath) {
  static constexpr std::string_view kMachine = "\\REGISTRY\\MACHINE";
  static constexpr std::string_view kUser = "\\REGISTRY\\USER\\";
  const auto rest = [&](std::size_t at) {
    const std::string_view tail = kernelPath.substr(at);
    return tail.empty() || tail[0] == '\\' ? std::optional<std::string_view>(tail) : std::nullopt;
  };
  if (startsWithNoCase(kernelPath, kMachine)) {
    if (const auto tail = rest(kMachine.size())) return "HKLM" + std::string(*tail);
    return {};
  }
  if (startsWithNoCase(kernelPath, kUser)) {
    // The account's hive is named by its SID; the agent opens only its own.
    const std::size_t sidEnd = kernelPath.find('\\', kUser.size());
    if (sidEnd == kUser.size()) return {};
    if (sidEnd == std::string_view::npos) return "HKCU";
    return "HKCU" + std::string(kernelPath.substr(sidEnd));
  }
  return {};
}

namespace {

// The text of the first <tag> within `xml`, entities decoded; none when absent.
std::optional<std::string> elementText(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view raw = xml.substr(start + open.size(), end - start - open.size());
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (std::size_t i = 0; i < raw.size();) {
    bool decoded = false;
    if (raw[i] == '&')
      for (const auto& [entity, c] : kEntities)
        if (raw.substr(i, entity.size()) == entity) {
          text += c;
          i += entity.size();
          decoded = true;
          break;
        }
    if (!decoded) text += raw[i++];
  }
  return text;
}

}  // namespace

std::vector<std::string> execActionsOfTaskXml(std::string_view xml) {
  std::vector<std::string> out;
  for (std::size_t at = xml.find("<Exec>"); at != std::string_view::npos; at = xml.find("<Exec>", at + 1)) {
    const std::size_t end = xml.find("</Exec>", at);
    if (end == std::string_view::npos) break;
    const std::string_view exec = xml.substr(at, end - at);
    std::string line = elementText(exec, "Command").value_or("");
    if (const auto args = elementText(exec, "Arguments"); args && !args->empty()) line += " " + *args;
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

std::string serviceStartWord(std::uint32_t startType) {
  switch (startType) {
    case 0: return "boot";
    case 1: return "system";
    case 2: return "auto";
    case 3: return "demand";
    case 4: return "disabled";
    default: return "start " + std::to_string(startType);
  }
}

std::string firewallState(std::optional<std::uint32_t> policyEnabled, std::optional<std::uint32_t> localEnabled) {
  if (policyEnabled) return *policyEnabled != 0 ? "on (policy)" : "off (policy)";
  if (localEnabled) return *localEnabled != 0 ? "on" : "off";
  return "not set";
}

std::string hexOf(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace vk
