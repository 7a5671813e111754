#pragma once
// The platform the tests of this build stand on.
#include "platform/linux/linux_platform.h"

namespace vk::test {
using NativePlatform = LinuxPlatform;
}
