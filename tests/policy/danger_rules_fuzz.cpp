// The danger classifier: the one-pass match over all rules gives the reason
// the rules tried one by one give, for commands and for written paths.
#include <fuzzer/FuzzedDataProvider.h>

#include "policy/danger_rules.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string other = in.ConsumeRandomLengthString();
  const std::string text = in.ConsumeRemainingBytesAsString();
  for (const vk::DangerRules* rules : {&vk::commandRules(), &vk::writePathRules()}) {
    const std::string_view reason = rules->firstMatch(text);
    FUZZ_CHECK(reason == rules->firstMatchOneByOne(text));
    const std::string_view either = rules->firstMatch(text, other);
    if (reason.empty() && rules->firstMatch(other).empty()) FUZZ_CHECK(either.empty());
    else FUZZ_CHECK(!either.empty());
  }
  return 0;
}
