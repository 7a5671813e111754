#pragma once
// The desktop's named folders of an account, as xdg-user-dirs keeps them in
// ~/.config/user-dirs.dirs: shell-style lines such as
//   XDG_DOCUMENTS_DIR="$HOME/Tài liệu"
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// The folder that the file's text names for the key (as "XDG_DOCUMENTS_DIR"),
// with $HOME put in; none when the key is missing or its value is not a
// quoted absolute or $HOME-relative path.
std::optional<std::string> userDirFromText(std::string_view text, std::string_view key, const std::string& home);

}  // namespace vk
