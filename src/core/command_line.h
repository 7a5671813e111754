#pragma once
// The agent's eight options, read with the conventional single-dash rules:
// -name or --name, -name=value, a text value as the next argument, booleans
// bare or with =true/=false; parsing stops at the first non-option or "--".
#include <string>
#include <vector>

namespace vk {

struct Options {
  std::string relay;
  bool noElevate = false;
  bool noBrowser = false;
  bool elevatedChild = false;
  bool install = false;
  bool uninstall = false;
  bool unattended = false;
  bool noRecord = false;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Options options;
  std::string error;  // the error line, without the usage listing
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultRelay);

// Every option sorted by name, with its help text and default.
std::string usageText(const std::string& program, const std::string& defaultRelay);

}  // namespace vk
