#pragma once
// The customer's console on Windows, in UTF-8 whatever the console's code
// page: a console gets UTF-16 through the wide console calls, a pipe or file
// gets the bytes unchanged.
#include <istream>
#include <string_view>

#include "core/console.h"

namespace vk {

// Standard output; each write is whole.
Console& windowsConsole();
// Standard error, under the same lock as windowsConsole, since both usually
// show in one window.
void writeWindowsError(std::string_view text);
// Standard input as UTF-8 bytes; typed lines end in CR LF.
std::istream& windowsConsoleInput();
// Detaches from a console that no other process uses; standard streams that
// were that console's become none, redirected ones stay.
void leaveConsoleIfAlone();

}  // namespace vk
