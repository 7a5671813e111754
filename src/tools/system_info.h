#pragma once
#include "tools/dispatch.h"

namespace vk {

Result<Payload> toolSystemInfo(App& app);

}  // namespace vk
