#pragma once
// The danger rules: patterns in RE2 syntax, each with the reason the customer
// reads. The first matching rule of a table, in table order, names the danger.
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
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

}  // namespace vk
