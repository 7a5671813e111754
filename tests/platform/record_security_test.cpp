#include "platform/windows/record_security.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(RecordSecurity, OnlyTheAccountTheSystemAndTheAdministratorsReadARecordAndNothingIsInherited) {
  struct Case {
    const char* sid;
    bool folder;
    const char* sddl;
  };
  const Case cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-1001", true,
       "D:P(A;OICI;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"S-1-5-21-1004336348-1177238915-682003330-1001", false,
       "D:P(A;;FA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"S-1-5-18", true, "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      // Nothing that is not a SID reaches the text, where it could add entries.
      {"S-1-5-21-1)(A;OICI;FA;;;WD", true, ""},
      {"S-1-5-21-", true, ""},
      {"S-1-5--21", true, ""},
      {"S-1-", false, ""},
      {"WD", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(recordSecurityText(c.sid, c.folder), c.sddl) << c.sid << " " << c.folder;
}

TEST(RecordSecurity, EachAccountHasAResidentRecordsFolderOfItsOwn) {
  struct Case {
    const char* install;
    const char* sid;
    const char* folder;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Velkaro\\Agent", "S-1-5-21-1-2-3-1001", "C:\\ProgramData\\Velkaro\\Agent\\records\\S-1-5-21-1-2-3-1001"},
      {"D:\\Velkaro\\", "S-1-5-18", "D:\\Velkaro\\records\\S-1-5-18"},
      // No SID, no folder that is anyone's: the records folder, which the
      // record then refuses to open.
      {"C:\\ProgramData\\Velkaro\\Agent", "", "C:\\ProgramData\\Velkaro\\Agent\\records"},
      {"C:\\ProgramData\\Velkaro\\Agent", "..\\..\\Users", "C:\\ProgramData\\Velkaro\\Agent\\records"},
  };
  for (const Case& c : cases) EXPECT_EQ(residentRecordsFolder(c.install, c.sid), c.folder) << c.sid;
}

// A standard user who elevated with an administrator's password: the record
// goes to the desktop account's Documents, read from its own settings.
TEST(RecordSecurity, TheDesktopAccountsDocuments) {
  const std::string profile = "C:\\Users\\khach";
  const struct {
    std::string value;
    std::optional<std::string> folder;
  } cases[] = {
      {"%USERPROFILE%\\Documents", "C:\\Users\\khach\\Documents"},
      {"%userprofile%\\Tài liệu", "C:\\Users\\khach\\Tài liệu"},
      {"D:\\Ho so\\Documents", "D:\\Ho so\\Documents"},
      {"C:\\Users\\khach\\OneDrive\\Documents", "C:\\Users\\khach\\OneDrive\\Documents"},
      // Read as the administrator, these would name the administrator's.
      {"%OneDrive%\\Documents", std::nullopt},
      {"%USERPROFILE%\\%USERNAME%", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profileFolderOf(c.value, profile), c.folder) << c.value;
}

}  // namespace
}  // namespace vk
