// Which calls reach the agent itself, decided from plain facts: the same
// answer on every system.
#include <gtest/gtest.h>

#include "policy/danger_rules.h"

namespace vk {
namespace {

const AgentFacts facts{4242, 4711, {"/srv/tools/agent", "D:\\Tools\\Agent\\VelkaroAgent.exe"}};

TEST(AgentReach, Commands) {
  const struct {
    const char* command;
    bool reaches;
  } cases[] = {
      // The page.
      {"curl -s -X POST http://127.0.0.1:4711/0123/answer -d '{}'", true},
      {"wget -qO- localhost/state", true},
      {"Invoke-WebRequest -Uri http://127.0.0.1/ -Method POST", true},
      {"iwr http://[::1]:8080/", true},
      {"nc 127.1.2.3 80", true},
      {"python3 -c \"import urllib.request as u; u.urlopen('http://2130706433:4711/')\"", true},
      {"netstat -an | findstr 4711", false},
      {"ping 8.8.8.8", false},
      {"curl https://velk.example/x", false},
      // The process.
      {"dd if=/proc/$PPID/mem bs=1 skip=94000 count=64", true},
      {"cat /proc/777/environ", true},
      {"gdb -p 4242", true},
      {"strace -f -o x.txt sh", true},
      {"kill -9 4242", true},
      {"Stop-Process -Id 4242 -Force", true},
      {"taskkill /PID 4242 /F", true},
      {"ls -l /proc/4242/fd", true},
      {"rundll32 C:\\Windows\\System32\\comsvcs.dll, MiniDump 4242 x.dmp full", true},
      {"kill -9 4243", false},
      {"kill -9 14242", false},
      {"echo 4242", false},
      {"head -c 4242 notes.txt", false},
      {"cat /proc/cpuinfo", false},
      {"Get-Process | Sort-Object CPU", false},
      // The files and the program by name.
      {"taskkill /im VelkaroAgent.exe /f", true},
      {"pkill -f velkaro", true},
      {"ls /tmp/vkagent-*", true},
      {"type C:\\ProgramData\\Velkaro\\Agent\\machine.json", true},
      {"tar czf /tmp/a.tgz /srv/tools/agent/", true},
      {"cat /srv/tools/agent", true},
      {"Get-ChildItem d:/tools/agent/VELKAROAGENT.EXE", true},
      {"ls /srv/tools/agents-old", false},
      {"ls /srv/tools", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandReachesAgent(c.command, facts), c.reaches) << c.command;
  EXPECT_FALSE(commandReachesAgent("curl http://example.com:4711/", {4242, 0, {}})) << "no page yet";
  EXPECT_FALSE(commandReachesAgent("kill 0", {0, 0, {}}));
}

// Paths as the rules see them: "/" separators, lower case.
TEST(AgentReach, Paths) {
  const struct {
    const char* path;
    bool reaches;
  } cases[] = {
      // What the agent reads of itself is its own memory.
      {"/proc/self/mem", true},
      {"/proc/self", true},
      {"/proc/thread-self/environ", true},
      {"/proc/4242/maps", true},
      {"/proc/4242", true},
      {"/proc/777/mem", true},
      {"c:/programdata/velkaro/agent/machine.json", true},
      {"/tmp/vkagent-ab12cd/velkaro-agent.html", true},
      {"/srv/tools/agent/machine.json", true},
      {"d:/tools/agent/velkaroagent.exe", true},
      {"/proc/cpuinfo", false},
      {"/proc/42420/status", false},
      {"/proc/777/status", false},
      {"/proc/selfie", false},
      {"/srv/tools/agents-old/x", false},
      {"c:/users/kh/documents/report.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathReachesAgent(c.path, facts), c.reaches) << c.path;
}

TEST(AgentReach, TablesCompileCompletely) {
  for (const RuleText& rule : agentCommandRuleTexts) EXPECT_TRUE(std::string_view(rule.pattern).starts_with("(?i)"));
  for (const RuleText& rule : agentPathRuleTexts) EXPECT_TRUE(std::string_view(rule.pattern).starts_with("(?i)"));
  // Compiling a broken pattern would end the program here.
  EXPECT_EQ(agentCommandRules().firstMatch("localhost"), agentCommandReason);
  EXPECT_EQ(agentPathRules().firstMatch("/proc/self"), agentPathReason);
  EXPECT_FALSE(processWords().firstMatch("kill").empty());
}

}  // namespace
}  // namespace vk
