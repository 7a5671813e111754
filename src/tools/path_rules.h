#pragma once
// Lexical path rules of the two systems the agent runs on. Pure functions:
// the Windows rules are used by the Windows layer and tested everywhere.
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vk {

// "/" separators; "." dropped, ".." removes the element before it, repeated
// and trailing separators dropped; "." for an empty result.
std::string cleanPosixPath(std::string_view path);
// The same with "\" separators ("/" is read as one), keeping a drive letter
// ("C:") or a UNC share ("\\host\share") in front.
std::string cleanWindowsPath(std::string_view path);

std::string cleanPath(Platform::PathRules rules, std::string_view path);
// The non-empty parts joined by the separator, then cleaned.
std::string joinPath(Platform::PathRules rules, std::string_view first, std::string_view second);
// All but the last element; "." when there is none.
std::string parentFolder(Platform::PathRules rules, std::string_view path);

}  // namespace vk
