// The entry point on Windows: wmain receives the arguments as typed, in
// UTF-16, where main would get them in the ANSI code page with every letter
// outside it replaced.
#include <string>
#include <vector>

#include "startup.h"
#include "platform/platform.h"
#include "platform/windows/system_libraries.h"
#include "platform/windows/windows_text.h"

int wmain(int argc, wchar_t** argv) {
  vk::keepLibrariesToTheSystemFolder();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vk::toUtf8(argv[i]));
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  return vk::runAgent(args, *platform);
}
