#pragma once
// Who may read the session records on Windows, as security descriptor text
// (SDDL). Pure logic, so it is built and tested everywhere.
#include <optional>
#include <string>

namespace vk {

// The protected list of a record's folder (inherited by what is made in it)
// or of one record: full control for the account whose session it is
// ("S-1-5-21-…"), the system and the administrators, nothing else and nothing
// from the folders above. Empty when the text is not an account's SID.
std::string recordSecurityText(const std::string& accountSid, bool folder);

// A resident copy's records: one folder per account below the install
// folder's "records", named by the account's SID.
std::string residentRecordsFolder(const std::string& installDir, const std::string& accountSid);

// Another account's Documents as its "User Shell Folders" value names it:
// "%USERPROFILE%" is that account's profile folder, not the reader's; a
// value that leans on any other variable is not known here.
std::optional<std::string> profileFolderOf(const std::string& value, const std::string& profile);

}  // namespace vk
