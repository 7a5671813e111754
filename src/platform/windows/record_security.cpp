#include "platform/windows/record_security.h"

#include <string_view>

namespace vk {

namespace {

// "S-1-" and then numbers between dashes: nothing that SDDL reads as more.
bool isSidText(const std::string& sid) {
  if (!sid.starts_with("S-1-") || sid.size() > 200) return false;
  bool digitBefore = false;
  for (std::size_t i = 4; i < sid.size(); ++i) {
    const char c = sid[i];
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '-' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

}  // namespace

std::string recordSecurityText(const std::string& accountSid, bool folder) {
  if (!isSidText(accountSid)) return "";
  // P: the list is protected, so the install folder's read for Users, and
  // whatever a Documents folder above carries, never reaches a record.
  const std::string inherit = folder ? "OICI" : "";
  return "D:P(A;" + inherit + ";FA;;;" + accountSid + ")(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;BA)";
}

std::string residentRecordsFolder(const std::string& installDir, const std::string& accountSid) {
  std::string folder = installDir;
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  folder += "\\records";
  if (isSidText(accountSid)) folder += "\\" + accountSid;
  return folder;
}

std::optional<std::string> profileFolderOf(const std::string& value, const std::string& profile) {
  constexpr std::string_view variable = "%USERPROFILE%";
  std::string folder = value;
  if (folder.size() >= variable.size()) {
    bool same = true;
    for (std::size_t i = 0; i < variable.size(); ++i) {
      const char c = folder[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != variable[i]) same = false;
    }
    if (same) folder = profile + folder.substr(variable.size());
  }
  if (folder.empty() || folder.find('%') != std::string::npos) return std::nullopt;
  return folder;
}

}  // namespace vk
