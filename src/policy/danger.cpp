#include "policy/danger.h"

namespace vk {

// Placeholder until the classifier lands.
std::string dangerReason(App&, const std::string&, std::string_view) { return ""; }

}  // namespace vk
