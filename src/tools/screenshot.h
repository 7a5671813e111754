#pragma once
#include <cstdint>

#include "tools/dispatch.h"

namespace vk {

Result<Payload> toolScreenshot(App& app, std::int64_t maxSize);

}  // namespace vk
