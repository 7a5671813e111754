#include "core/command_line.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"

namespace vk {

namespace {

struct OptionSpec {
  const char* name;
  const char* help;
  bool Options::* flag;  // null for the one text option
};

// Registered in this order; the listing sorts them by name.
const std::array<OptionSpec, 8> optionTable = {{
    {"relay", "địa chỉ relay (ws:// hoặc wss://)", nullptr},
    {"no-elevate", "không xin quyền quản trị khi khởi động (Windows)", &Options::noElevate},
    {"no-browser", "không tự mở trang điều khiển trên trình duyệt", &Options::noBrowser},
    {"no-record", "không ghi biên bản phiên vào máy", &Options::noRecord},
    {"elevated-child", "(nội bộ) tiến trình đã được nâng quyền", &Options::elevatedChild},
    {"install", "cài chạy thường trú cho khách quen (cần quyền quản trị)", &Options::install},
    {"uninstall", "gỡ bản cài thường trú (cần quyền quản trị)", &Options::uninstall},
    {"unattended", "(nội bộ) chạy chế độ thường trú đã cài", &Options::unattended},
}};

std::optional<bool> parseBool(const std::string& v) {
  static const std::array<const char*, 6> truthy = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::array<const char*, 6> falsy = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(truthy.begin(), truthy.end(), v) != truthy.end()) return true;
  if (std::find(falsy.begin(), falsy.end(), v) != falsy.end()) return false;
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args,
                                   const std::string& defaultRelay) {
  ParsedCommandLine parsed;
  parsed.options.relay = defaultRelay;
  const auto error = [&](std::string line) {
    parsed.outcome = ParsedCommandLine::Outcome::error;
    parsed.error = std::move(line);
    return parsed;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // a lone "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return error("tùy chọn viết sai: " + arg);

    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const auto option = std::find_if(optionTable.begin(), optionTable.end(),
                                   [&](const OptionSpec& o) { return name == o.name; });
    if (option == optionTable.end()) {
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedCommandLine::Outcome::help;
        return parsed;
      }
      return error("không có tùy chọn -" + name);
    }

    if (option->flag != nullptr) {
      bool on = true;
      if (value) {
        const std::optional<bool> b = parseBool(*value);
        if (!b)
          return error("giá trị " + quotedText(*value) + " không hợp lệ cho tùy chọn -" + name +
                       " (chỉ nhận true hoặc false)");
        on = *b;
      }
      parsed.options.*(option->flag) = on;
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) return error("tùy chọn -" + name + " cần một giá trị");
      value = args[++i];
    }
    parsed.options.relay = *value;
  }
  return parsed;
}

std::string usageText(const std::string& program, const std::string& defaultRelay) {
  std::vector<OptionSpec> sorted(optionTable.begin(), optionTable.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec& a, const OptionSpec& b) { return std::string(a.name) < b.name; });
  std::string out = "Cách dùng: " + program + " [tùy chọn]\n";
  for (const OptionSpec& o : sorted) {
    out += "  -" + std::string(o.name);
    if (o.flag == nullptr) out += " <địa chỉ>";
    out += "\n    \t" + std::string(o.help);
    if (o.flag == nullptr) out += " (mặc định " + quotedText(defaultRelay) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vk
