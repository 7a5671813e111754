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

}  // namespace
}  // namespace vk
