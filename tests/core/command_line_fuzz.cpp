// The command line: any arguments (split at NUL bytes) give one outcome
// without a crash; an error always says what was wrong.
#include "core/command_line.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view all = vk::fuzz::text(data, size);
  std::vector<std::string> args;
  for (std::size_t i = 0; i <= all.size();) {
    const std::size_t end = std::min(all.find('\0', i), all.size());
    if (i < all.size()) args.emplace_back(all.substr(i, end - i));
    i = end + 1;
  }
  const vk::ParsedCommandLine parsed = vk::parseCommandLine(args, "wss://relay.example/agent/connect");
  using Outcome = vk::ParsedCommandLine::Outcome;
  FUZZ_CHECK((parsed.outcome == Outcome::error) == !parsed.error.empty());
  if (parsed.outcome == Outcome::run && args.empty())
    FUZZ_CHECK(parsed.options.relay == "wss://relay.example/agent/connect");
  return 0;
}
