// Loaded into the agent with LD_PRELOAD: every sync of a file to the disk
// takes 20 ms longer, as on a USB stick or a network Documents folder.
#include <dlfcn.h>
#include <unistd.h>

#include <ctime>

namespace {

void slowDown() {
  timespec pause{0, 20'000'000};
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace

extern "C" int fdatasync(int fd) {
  slowDown();
  return reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"))(fd);
}

extern "C" int fsync(int fd) {
  slowDown();
  return reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"))(fd);
}
