#pragma once

namespace vk {

class App;

// The relay loop: one connection at a time, redialled after every loss, until
// the session context ends.
void runRelay(App& app);

}  // namespace vk
