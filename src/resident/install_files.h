#pragma once
// File work of the resident install. Errors name the operation and the path,
// followed by the system's own text.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vk {

// The folder and every missing one above it, each made with mode 0755 so the
// customer's own account can reach what the install puts there.
Status makeFolders(const std::string& dir);

// Replaces the file whole: the new contents go to a fresh file that is then
// renamed over the old one, so a reader sees either the old file or the new.
Status replaceFile(const std::string& path, std::string_view bytes, std::filesystem::perms mode);

// Copies src to dst (mode 0755) the same way; a copy of the agent still
// running from dst keeps its own image.
Status copyFile(const std::string& src, const std::string& dst);

// The folder with everything in it; a missing folder is no error.
Status removeFolder(const std::string& dir);

}  // namespace vk
