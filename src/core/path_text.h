#pragma once
// File names cross between the agent's UTF-8 text and std::filesystem here:
// a path made from a plain std::string is read in the ANSI code page on
// Windows, which garbles every Vietnamese letter.
#include <filesystem>
#include <string>
#include <string_view>

namespace vk {

std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace vk
