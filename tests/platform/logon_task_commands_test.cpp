#include "platform/windows/logon_task_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vk {
namespace {

using ::testing::ElementsAre;

TEST(LogonTaskCommands, CreateAndDeleteArguments) {
  const std::string exe = "C:\\Chương trình\\Velkaro Agent\\VelkaroAgent.exe";
  EXPECT_THAT(logonTaskCreateArgs(exe),
              ElementsAre("/Create", "/TN", "VelkaroAgent", "/TR",
                          "\"C:\\Chương trình\\Velkaro Agent\\VelkaroAgent.exe\" --unattended", "/SC", "ONLOGON", "/RL",
                          "HIGHEST", "/F"));
  EXPECT_THAT(logonTaskDeleteArgs(), ElementsAre("/Delete", "/TN", "VelkaroAgent", "/F"));
}

TEST(LogonTaskCommands, SettingsNotTaken) {
  // What schtasks leaves, as Task Scheduler documents its defaults.
  const LogonTaskSettings schtasksDefaults;
  LogonTaskSettings onlyPriority = wantedLogonTaskSettings();
  onlyPriority.priority = 5;
  LogonTaskSettings limited = wantedLogonTaskSettings();
  limited.executionTimeLimit = "PT72H";
  limited.stopIfGoingOnBatteries = true;
  const struct {
    const char* name;
    LogonTaskSettings found;
    std::string notTaken;
  } cases[] = {
      {"as made by schtasks", schtasksDefaults,
       "DisallowStartIfOnBatteries, StopIfGoingOnBatteries, ExecutionTimeLimit, Priority, StartWhenAvailable"},
      {"all taken", wantedLogonTaskSettings(), ""},
      {"another normal priority", onlyPriority, "Priority"},
      {"time limit and battery stop kept", limited, "StopIfGoingOnBatteries, ExecutionTimeLimit"},
  };
  for (const auto& c : cases) EXPECT_EQ(logonTaskSettingsNotTaken(c.found), c.notTaken) << c.name;
  // Every default that keeps the resident copy from a laptop is changed.
  const LogonTaskSettings wanted = wantedLogonTaskSettings();
  EXPECT_FALSE(wanted.disallowStartIfOnBatteries);
  EXPECT_FALSE(wanted.stopIfGoingOnBatteries);
  EXPECT_EQ(wanted.executionTimeLimit, "PT0S");
  EXPECT_GE(wanted.priority, 4);
  EXPECT_LE(wanted.priority, 6);
}

TEST(LogonTaskCommands, RemovalAfterExit) {
  const std::string ping = "C:\\Windows\\System32\\ping.exe";
  EXPECT_EQ(removalAfterExitArgs("C:\\Dữ liệu\\A & B\\VelkaroAgent.exe.old-0f", "C:\\Dữ liệu\\A & B", ping),
            "/d /q /v:off /s /c \"for /l %i in (1,1,60) do (\"C:\\Windows\\System32\\ping.exe\" -n 2 127.0.0.1 >NUL"
            " & del /f /q \"C:\\Dữ liệu\\A & B\\VelkaroAgent.exe.old-0f\" >NUL 2>&1"
            " & if not exist \"C:\\Dữ liệu\\A & B\\VelkaroAgent.exe.old-0f\" (rd \"C:\\Dữ liệu\\A & B\" >NUL 2>&1"
            " & exit))\"");
  // What cmd would still read inside quotes changes no command: such a path is refused.
  for (const std::string bad : {"C:\\%PATH%", "C:\\a^b", "C:\\a!b!", "C:\\a\"b", "C:\\a\nb"}) {
    EXPECT_EQ(removalAfterExitArgs(bad + "\\f.exe", "C:\\x", ping), std::nullopt) << bad;
    EXPECT_EQ(removalAfterExitArgs("C:\\x\\f.exe", bad, ping), std::nullopt) << bad;
  }
  EXPECT_EQ(removalAfterExitArgs("", "C:\\x", ping), std::nullopt);
}

}  // namespace
}  // namespace vk
