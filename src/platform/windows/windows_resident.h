#pragma once
// Pieces of resident mode on Windows shared by its files and its tests.
#include <string>

namespace vk {

// The path made absolute, without "." or "..", a closing separator or the
// \\?\ prefix, in UTF-16.
std::wstring fullWindowsPath(const std::string& path);

// Starts a hidden cmd, apart from this process, that deletes the file as soon
// as it can (once this process, whose image it may be, has ended) and then
// removes the folder if that left it empty. False when nothing was started.
bool removeAfterThisProcess(const std::string& file, const std::string& folder);

}  // namespace vk
