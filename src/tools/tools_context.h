#pragma once
// What the tools keep from one call to the next within a session; the
// session owns it and closes it when it ends.
#include "tools/screen_scaler.h"

namespace vk {

class ToolsContext {
 public:
  KeptScaler screenScaler;

  void close() { screenScaler.close(); }
};

}  // namespace vk
