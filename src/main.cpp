#include <string>
#include <vector>

#include "startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  return vk::runAgent(args, *platform);
}
