// Classifying a 64 KB command against the slowest single rule, measured in
// the same run: the one-pass classification should cost at most twice that.
//
//   danger_bench [--rounds N]
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "policy/danger_rules.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest of several rounds, in microseconds: the figure least disturbed
// by other work on the machine.
double fastest(int rounds, const std::function<void()>& work) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return best;
}

// A long pasted script of everyday commands; `tail` is appended at the end.
std::string script(const std::string& tail) {
  const char* lines[] = {
      "Get-Process | Sort-Object CPU -Descending | Select-Object -First 10\n",
      "Get-ChildItem -Path $env:TEMP -Filter *.log | Measure-Object -Property Length -Sum\n",
      "ipconfig /all; ping -n 2 8.8.8.8 # kiểm tra mạng\n",
      "$s = Get-Service | Where-Object { $_.Status -eq 'Running' }; $s.Count\n",
      "Write-Output \"Máy đang chạy $($s.Count) dịch vụ\"\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() + tail.size() < 65536; ++i) text += lines[i % 5];
  text.resize(65536 - tail.size(), ' ');
  return text + tail;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);

  std::vector<std::unique_ptr<RE2>> rules;
  for (const vk::RuleText& r : vk::commandRuleTexts) rules.push_back(std::make_unique<RE2>(r.pattern));
  const vk::DangerRules& classifier = vk::commandRules();

  for (const std::string& tail : {std::string(), std::string("\nRemove-Item C:\\Temp\\x")}) {
    const std::string text = script(tail);
    double slowest = 0;
    std::size_t slowestRule = 0;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      volatile bool sink = false;
      const double t = fastest(rounds, [&] { sink = RE2::PartialMatch(text, *rules[i]); });
      if (t > slowest) slowest = t, slowestRule = i + 1;
    }
    std::string_view reason, oneByOne;
    const double onePass = fastest(rounds, [&] { reason = classifier.firstMatch(text); });
    const double ruleByRule = fastest(rounds, [&] { oneByOne = classifier.firstMatchOneByOne(text); });
    std::printf("%s command of %zu bytes, reason \"%.*s\"\n", tail.empty() ? "harmless" : "dangerous",
                text.size(), static_cast<int>(reason.size()), reason.data());
    std::printf("  slowest single rule (%zu): %9.1f us\n", slowestRule, slowest);
    std::printf("  one pass, all rules:      %9.1f us   ratio %.2f\n", onePass, onePass / slowest);
    std::printf("  rule by rule:             %9.1f us   ratio %.2f\n", ruleByRule, ruleByRule / slowest);
    // Run before the tables above for every command: what reaches the agent itself.
    const vk::AgentFacts facts{4242, 40123, {"/opt/velkaro/agent", "/home/kh/Downloads/VelkaroAgent"}};
    volatile bool reaches = false;
    const double agentReach = fastest(rounds, [&] { reaches = vk::commandReachesAgent(text, facts); });
    std::printf("  reaches the agent (%s):  %9.1f us   ratio %.2f of the one pass\n", reaches ? "yes" : "no ",
                agentReach, agentReach / onePass);
    if (reason != oneByOne)
      std::printf("  DISAGREEMENT: \"%.*s\"\n", static_cast<int>(oneByOne.size()), oneByOne.data());
  }
}
