#pragma once

namespace vk {

class App;

// Resident mode: tells the customer that a technician is at work. Does nothing
// in ordinary mode. Called at the start of every tool call.
void maybeSupportNotice(App& app);

}  // namespace vk
