// A call's raw arguments: any bytes decode without a crash, and what is not a
// JSON object leaves every field zero.
#include "core/json.h"
#include "support/fuzz_check.h"
#include "tools/call_args.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view raw = vk::fuzz::text(data, size);
  const vk::CallArgs args = vk::parseArgs(raw);
  const vk::Json doc = vk::Json::parse(vk::repairedJsonText(raw), nullptr, false);
  if (!doc.is_object()) {
    FUZZ_CHECK(args.Command.empty() && args.Path.empty() && args.Content.empty() &&
               args.TimeoutSec == 0 && args.Offset == 0 && args.MaxBytes == 0 &&
               args.MaxSize == 0 && !args.Append && !args.CreateDirs);
  }
  return 0;
}
