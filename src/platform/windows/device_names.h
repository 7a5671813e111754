#pragma once
// The names that Windows turns into devices, whatever folder they are in.
// Pure, so it is built and tested everywhere.
#include <string_view>

namespace vk {

// Whether the path reaches a device rather than a file: a device namespace
// ("\\.\", "\\?\" without a drive or UNC) or a last part that is a reserved
// name with any extension and trailing spaces ("C:\x\nul.txt", "com0 .log").
bool namesDevice(std::wstring_view path);

}  // namespace vk
