#pragma once
// The platform the tests of this build stand on.
#include "platform/windows/windows_platform.h"

namespace vk::test {
using NativePlatform = WindowsPlatform;
}
