#pragma once
// Labels calls that could harm the machine with the reason the customer reads.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

class App;

struct CallTarget;
class DangerRules;

// Empty when the call is not dangerous. A write is judged by its path and by
// the file the target says it lands on.
std::string dangerReason(App& app, const std::string& tool, const CallTarget& target);
// Fixes the target itself.
std::string dangerReason(App& app, const std::string& tool, std::string_view rawArgs);

// A line of a command that carries a danger by itself, numbered from 1.
struct DangerLine {
  std::size_t number = 0;
  std::string text;  // cut to dangerLineLimit code points
  std::string reason;
  bool operator==(const DangerLine&) const = default;
};
inline constexpr std::size_t dangerLinesShown = 5;
inline constexpr std::size_t dangerLineLimit = 200;

// The lines of `command` that match a rule on their own, first ones first, at
// most dangerLinesShown: a question shows them where the customer sees them
// at once, however long the command. A danger that only the whole text
// carries marks no line.
std::vector<DangerLine> dangerLines(std::string_view command, const DangerRules& rules);
// The command's lines as a person counts them: a last line break ends a line.
std::size_t lineCount(std::string_view text);

}  // namespace vk
