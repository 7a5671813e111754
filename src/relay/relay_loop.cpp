#include "relay/relay_loop.h"

#include "core/app.h"

namespace vk {

// Placeholder until the relay link lands: holds the session open.
void runRelay(App& app) {
  std::stop_token token = app.ctx();
  while (sleepFor(token, std::chrono::hours(1))) {
  }
}

}  // namespace vk
