// Path arguments: expansion and both systems' cleaning take any text, and a
// cleaned path is already clean and never climbs above a root it has.
#include <fuzzer/FuzzedDataProvider.h>

#include "support/fake_platform.h"
#include "support/fuzz_check.h"
#include "tools/expand_path.h"
#include "tools/path_rules.h"

namespace {

using Rules = vk::Platform::PathRules;

void checkCleaned(Rules rules, std::string_view input) {
  const std::string once = vk::cleanPath(rules, input);
  FUZZ_CHECK(!once.empty());
  FUZZ_CHECK(vk::cleanPath(rules, once) == once);
  // ".." is left only at the front of a relative path: never after a name,
  // so nothing climbs above a root or a drive.
  const char sep = rules == Rules::windows ? '\\' : '/';
  bool named = false;
  const bool drive = rules == Rules::windows && once.size() >= 2 && once[1] == ':';
  for (std::size_t i = drive ? 2 : 0; i <= once.size();) {
    const std::size_t end = std::min(once.find(sep, i), once.size());
    const std::string_view element = std::string_view(once).substr(i, end - i);
    if (element == "..") FUZZ_CHECK(!named);
    else if (!element.empty()) named = true;
    i = end + 1;
  }
  vk::parentFolder(rules, input);
  vk::joinPath(rules, input, once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static vk::test::FakePlatform platform;
  if (platform.env.empty())
    platform.env = {{"HOME", "/home/khách"}, {"TEMP", "C:\\Users\\Khách\\AppData\\Local\\Temp"},
                    {"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"EMPTY", ""}, {"LOOP", "%LOOP%"}};
  FuzzedDataProvider in(data, size);
  const std::string first = in.ConsumeRandomLengthString();
  const std::string rest = in.ConsumeRemainingBytesAsString();
  vk::expandPath(platform, first);
  vk::expandPath(platform, rest);
  for (Rules rules : {Rules::posix, Rules::windows}) {
    checkCleaned(rules, first);
    checkCleaned(rules, rest);
  }
  return 0;
}
