#include "ui/control_server.h"

#include "core/app.h"

namespace vk {

// Placeholder until the control page lands.
Result<std::string> startUI(App& app) {
  std::string url = "http://127.0.0.1:0/" + randHex(app.platform, 16) + "/";
  std::lock_guard lock(app.mu);
  app.uiURL = url;
  return url;
}

}  // namespace vk
