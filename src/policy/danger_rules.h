#pragma once
// The danger rules: patterns in RE2 syntax, each with the reason the customer
// reads. The first matching rule of a table, in table order, names the danger.
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

struct RuleText {
  const char* pattern;
  const char* reason;
};

// Tested against the command of run_command, exactly as it came.
extern const std::array<RuleText, 33> commandRuleTexts;
// Tested against write_file's expanded path with "/" separators, lower-cased.
extern const std::array<RuleText, 11> writePathRuleTexts;
// Tested against read and listed paths and against commands, both with "/"
// separators and lower-cased: what holds secrets.
extern const std::array<RuleText, 7> secretRuleTexts;
// Tested against "program path\nwindow title" of the foreground window.
extern const std::array<RuleText, 4> foregroundRuleTexts;

// One table compiled once and shared read-only by every task.
class DangerRules {
 public:
  // A pattern that does not compile ends the program.
  explicit DangerRules(std::span<const RuleText> rules);

  // The reason of the first matching rule; empty when none matches. All
  // rules are tried in one pass over the text.
  std::string_view firstMatch(std::string_view text) const;
  // The same answer, trying the rules one after another.
  std::string_view firstMatchOneByOne(std::string_view text) const;
  // The reason of the first rule, in table order, that matches either text.
  std::string_view firstMatch(std::string_view text, std::string_view other) const;

 private:
  std::optional<std::size_t> firstIndex(std::string_view text) const;
  std::optional<std::size_t> firstIndexOneByOne(std::string_view text) const;

  std::span<const RuleText> texts_;
  std::vector<std::unique_ptr<RE2>> each_;
  RE2::Set all_;
};

const DangerRules& commandRules();
const DangerRules& writePathRules();
const DangerRules& secretRules();
const DangerRules& foregroundRules();

// What reaches the agent itself: its page, its process, its files. The
// technician's commands run as the agent's own account, so they could read
// the page's secrets, answer in the customer's place or end the agent; such a
// call is labelled before every other rule.
inline constexpr std::string_view agentCommandReason =
    "Lệnh can thiệp vào chính Velkaro Agent (trang điều khiển, tiến trình hoặc file của nó)";
inline constexpr std::string_view agentPathReason = "Truy cập file hoặc bộ nhớ của chính Velkaro Agent";

// What names the agent on this machine beside the fixed rules.
struct AgentFacts {
  std::uint32_t pid = 0;
  std::uint16_t pagePort = 0;      // 0 while no page is served
  std::vector<std::string> paths;  // its install folder, its executable
};

// Tested against a command exactly as it came, and against a path with "/"
// separators and lower-cased.
extern const std::array<RuleText, 4> agentCommandRuleTexts;
extern const std::array<RuleText, 3> agentPathRuleTexts;
// Words that act on a process named by its number.
extern const std::array<RuleText, 1> processWordTexts;
const DangerRules& agentCommandRules();
const DangerRules& agentPathRules();
const DangerRules& processWords();

bool commandReachesAgent(std::string_view command, const AgentFacts& facts);
// path: with "/" separators, lower-cased.
bool pathReachesAgent(std::string_view path, const AgentFacts& facts);

}  // namespace vk
