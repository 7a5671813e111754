// The entry point on Windows: wmain receives the arguments as typed, in
// UTF-16, where main would get them in the ANSI code page with every letter
// outside it replaced.
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "startup.h"
#include "platform/platform.h"
#include "platform/windows/system_libraries.h"
#include "platform/windows/windows_text.h"

int wmain(int argc, wchar_t** argv) {
  vk::keepLibrariesToTheSystemFolder();
  // Before any other use of OpenSSL: it then never reads a configuration
  // file, which could load a library of a user's choosing into the elevated
  // agent, whatever OPENSSL_CONF or a planted openssl.cnf says.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vk::toUtf8(argv[i]));
  std::unique_ptr<vk::Platform> platform = vk::makePlatform();
  return vk::runAgent(args, *platform);
}
