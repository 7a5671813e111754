// The customer's console input: any bytes are read line by line without a
// crash, and with no question waiting each yes or no word gets the one
// answer that nothing waits.
#include <sstream>

#include "core/app.h"
#include "policy/prompts.h"
#include "support/fake_platform.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static vk::test::FakePlatform platform;
  vk::CapturedConsole console;
  const std::unique_ptr<vk::App> app = vk::newApp("wss://relay.example/agent/connect", platform, console);
  std::istringstream input(std::string(vk::fuzz::text(data, size)));
  vk::readConsole(*app, input);
  const std::string said = console.text();
  constexpr std::string_view nothing = "  (không có câu hỏi nào đang chờ)\n";
  FUZZ_CHECK(said.size() % nothing.size() == 0);
  for (std::size_t i = 0; i < said.size(); i += nothing.size())
    FUZZ_CHECK(std::string_view(said).substr(i, nothing.size()) == nothing);
  return 0;
}
