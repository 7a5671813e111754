#pragma once
// Text crosses into Win32 here and nowhere else: UTF-8 inside the agent,
// UTF-16 in every W call, and the system's error texts brought back as UTF-8.
#include <string>
#include <string_view>

namespace vk {

// Invalid input comes out as U+FFFD; neither direction throws or fails.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's text for an error code, without the trailing full stop and
// line break, so it reads like the Linux texts after "operation path: ".
std::string systemErrorText(unsigned long code);
// "operation path: reason", as the file tools pass errors on.
std::string systemError(const std::string& operation, const std::string& path, unsigned long code);

}  // namespace vk
