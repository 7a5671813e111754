#include "platform/linux/process_lineage.h"

#include <algorithm>
#include <charconv>

namespace vk::lineage {

namespace {

std::string_view nextField(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find_first_of(" \t\n");
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

template <typename Number>
bool readNumber(std::string_view text, Number& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints it, then the port.
bool endpointIs(std::string_view field, bool v6, std::uint16_t port) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint16_t found = 0;
  if (!readNumber(field.substr(colon + 1), found, 16) || found != port) return false;
  std::string_view address = field.substr(0, colon);
  if (v6) {
    // ::ffff:127.0.0.1, its 32-bit words in either byte order.
    if (address.size() != 32) return false;
    const std::string_view prefix = address.substr(0, 24);
    if (prefix != "0000000000000000FFFF0000" && prefix != "00000000000000000000FFFF") return false;
    address = address.substr(24);
  }
  return address == "0100007F" || address == "7F000001";
}

bool isRoot(const ProcessFacts& p, std::span<const Root> roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const Root& r) {
    return (r.pid == p.pid && r.started == p.started) || r.pid == p.session;
  });
}

}  // namespace

std::optional<ProcessFacts> parseStat(std::string_view line) {
  // The command name sits in parentheses and may hold anything, ")" too.
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessFacts facts;
  if (!readNumber(line.substr(0, open), facts.pid)) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  const std::string_view state = nextField(rest);
  if (state.size() != 1) return std::nullopt;
  facts.state = state[0];
  if (!readNumber(nextField(rest), facts.parent)) return std::nullopt;
  nextField(rest);  // process group
  if (!readNumber(nextField(rest), facts.session)) return std::nullopt;
  // From the terminal to the start time: fields 7 to 21 of the line.
  for (int skipped = 7; skipped <= 21; ++skipped) nextField(rest);
  if (!readNumber(nextField(rest), facts.started)) return std::nullopt;
  return facts;
}

std::optional<std::uint64_t> findLoopbackSocket(std::string_view table, std::uint16_t clientPort,
                                                std::uint16_t serverPort) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    nextField(line);  // "sl", or the heading's first word
    const std::string_view local = nextField(line);
    const std::string_view remote = nextField(line);
    const bool v6 = local.size() > 13;
    if (!endpointIs(local, v6, clientPort) || !endpointIs(remote, v6, serverPort)) continue;
    // state, queues, timer, retransmits, uid, time-out, then the inode
    for (int skipped = 0; skipped < 6; ++skipped) nextField(line);
    std::uint64_t inode = 0;
    // A connection in TIME_WAIT has no socket left, and inode 0.
    if (readNumber(nextField(line), inode) && inode != 0) return inode;
  }
  return std::nullopt;
}

Origin originOf(std::span<const ProcessFacts> chain, std::int32_t agentPid, std::span<const Root> calls,
                std::span<const Root> others) {
  if (chain.empty()) return Origin::unknown;
  if (chain.front().pid == agentPid) return Origin::agent;
  // A call's mark anywhere in the chain outweighs any other: a process
  // cannot join a session, so a mark is never borrowed.
  if (std::any_of(chain.begin(), chain.end(), [&](const ProcessFacts& p) { return isRoot(p, calls); }))
    return Origin::call;
  if (std::any_of(chain.begin(), chain.end(), [&](const ProcessFacts& p) { return isRoot(p, others); }))
    return Origin::otherChild;
  const bool belowAgent =
      std::any_of(chain.begin(), chain.end(), [&](const ProcessFacts& p) { return p.pid == agentPid; });
  return belowAgent ? Origin::adopted : Origin::outside;
}

bool mayDecide(Origin origin) {
  return origin == Origin::outside || origin == Origin::agent || origin == Origin::otherChild;
}

std::optional<std::uint64_t> callMarkOf(std::string_view settings) {
  while (!settings.empty()) {
    const std::size_t end = settings.find('\0');
    const std::string_view setting = settings.substr(0, end);
    settings.remove_prefix(end == std::string_view::npos ? settings.size() : end + 1);
    if (setting.size() <= callMarkName.size() || !setting.starts_with(callMarkName) ||
        setting[callMarkName.size()] != '=')
      continue;
    const std::string_view digits = setting.substr(callMarkName.size() + 1);
    std::uint64_t n = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The first one counts, as getenv reads a doubled setting.
    if (error != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace vk::lineage
