#pragma once
// The desktop's named folders of an account, as xdg-user-dirs keeps them in
// ~/.config/user-dirs.dirs: shell-style lines such as
//   XDG_DOCUMENTS_DIR="$HOME/Tài liệu"
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vk {

// The folder that the file's text names for the key (as "XDG_DOCUMENTS_DIR"),
// with $HOME put in; none when the key is missing or its value is not a
// quoted absolute or $HOME-relative path.
std::optional<std::string> userDirFromText(std::string_view text, std::string_view key, const std::string& home);

// The account a root agent started through sudo or pkexec works for, from
// SUDO_UID and PKEXEC_UID; none when the agent is not root, was started by
// root itself, or the value is not a plain number.
std::optional<uid_t> invokingAccount(uid_t effective, const std::optional<std::string>& sudoUid,
                                     const std::optional<std::string>& pkexecUid);

// Where a resident copy keeps its records: root's beside the agent, any other
// account's in its own state folder ($XDG_STATE_HOME, else ~/.local/state),
// since the install folder is root's and the same for every account.
std::string residentRecordsFolder(uid_t effective, const std::string& installDir, const std::string& home,
                                  const std::optional<std::string>& stateHome);

// The folder in which the page that sends the browser on to the control page
// gets a private folder of its own: the account's home, when it has one.
std::string browserPageParent(const std::optional<std::string>& home, const std::string& tempDir);

}  // namespace vk
