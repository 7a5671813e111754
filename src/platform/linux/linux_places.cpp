// The places a session may change, read for the comparison at its end.
#include "platform/linux/linux_platform.h"

namespace vk {

PlacesSnapshot LinuxPlatform::readPlaces(std::stop_token, std::chrono::steady_clock::time_point) {
  PlacesSnapshot snapshot;
  snapshot.unreadable.push_back("not read yet on this system");
  return snapshot;
}

}  // namespace vk
