#include "tools/call_args.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace vk {

namespace {

// As much of a refused path as the journal shows of any text.
constexpr std::size_t refusedTextKept = 2000;

// The reader replaces invalid UTF-8 and unpaired surrogate escapes inside
// texts by U+FFFD rather than refusing the whole object; nlohmann refuses
// both, so they are replaced before it sees the text.
std::string repairedJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inText = false;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Step step = decodeUtf8(raw, i);
      if (step.valid) {
        out.append(raw.substr(i, step.length));
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += step.length;
      continue;
    }
    if (c == '"') inText = !inText;
    if (!inText || c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const int unit = i + 1 < raw.size() && raw[i + 1] == 'u' ? jsonHexUnit(raw, i + 2) : -1;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const bool paired = unit <= 0xDBFF && raw.substr(i + 6, 2) == "\\u" && jsonHexUnit(raw, i + 8) >= 0xDC00 &&
                          jsonHexUnit(raw, i + 8) <= 0xDFFF;
      if (paired) {
        out.append(raw.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Copied with the escaped character, so an escaped quote does not end the text.
    out.append(raw.substr(i, 2));
    i += 2;
  }
  return out;
}

// Letter case is ignored as Unicode folds it, which also takes the long s
// (U+017F) for "s" and the Kelvin sign (U+212A) for "k".
bool keyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  for (; i < key.size() && j < name.size(); ++j) {
    const Utf8Step step = decodeUtf8(key, i);
    if (!step.valid) return false;
    const char n = name[j];
    const char32_t c = step.cp;
    const bool same = c == static_cast<char32_t>(n) ||
                      (n >= 'a' && n <= 'z' && c == static_cast<char32_t>(n - 'a' + 'A')) ||
                      (n == 's' && c == 0x17F) || (n == 'k' && c == 0x212A);
    if (!same) return false;
    i += step.length;
  }
  return i == key.size() && j == name.size();
}

// Receives nlohmann's parse events for the arguments object. Only members of
// the top-level object are read; a value of the wrong type is passed over.
class ArgsReader {
 public:
  // The field a member fills: exactly one pointer is set, or none.
  struct Target {
    std::string* text = nullptr;
    std::int64_t* number = nullptr;
    bool* flag = nullptr;
  };

  explicit ArgsReader(CallArgs& args) : args_(args) {}

  bool null() { return scalar(); }
  bool boolean(bool value) {
    if (depth_ == 1 && pending_.flag) *pending_.flag = value;
    return scalar();
  }
  bool number_integer(std::int64_t value) {
    setInteger(value);
    return scalar();
  }
  bool number_unsigned(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      setInteger(static_cast<std::int64_t>(value));
    return scalar();
  }
  bool number_float(double, const std::string&) { return scalar(); }
  bool string(std::string& value) {
    if (depth_ == 1 && pending_.text) *pending_.text = std::move(value);
    return scalar();
  }
  bool binary(Json::binary_t&) { return scalar(); }

  bool start_object(std::size_t) {
    ++depth_;
    pending_ = {};
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) pending_ = fieldNamed(name);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // not an object
    ++depth_;
    pending_ = {};
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // A value outside any object means the arguments are not an object.
  bool scalar() {
    pending_ = {};
    return depth_ > 0;
  }

  void setInteger(std::int64_t value) {
    if (depth_ == 1 && pending_.number) *pending_.number = value;
  }

  Target fieldNamed(std::string_view name) {
    const std::pair<const char*, Target> fields[] = {
        {"command", {.text = &args_.Command}},
        {"cwd", {.text = &args_.Cwd}},
        {"timeout_sec", {.number = &args_.TimeoutSec}},
        {"path", {.text = &args_.Path}},
        {"offset", {.number = &args_.Offset}},
        {"max_bytes", {.number = &args_.MaxBytes}},
        {"content", {.text = &args_.Content}},
        {"encoding", {.text = &args_.Encoding}},
        {"append", {.flag = &args_.Append}},
        {"create_dirs", {.flag = &args_.CreateDirs}},
        {"max_size", {.number = &args_.MaxSize}},
    };
    for (const auto& [key, target] : fields)
      if (keyMatches(name, key)) return target;
    return {};
  }

  CallArgs& args_;
  int depth_ = 0;
  Target pending_;
};

}  // namespace

std::size_t longestPath(Platform::PathRules rules) {
  // PATH_MAX counts the terminating NUL.
  return rules == Platform::PathRules::posix ? 4095 : 32767;
}

std::size_t pathLength(Platform::PathRules rules, std::string_view text) {
  if (rules == Platform::PathRules::posix) return text.size();
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8(text, i);
    units += step.valid && step.cp > 0xFFFF ? 2 : 1;
    i += step.length;
  }
  return units;
}

CallArgs parseArgs(std::string_view raw, Platform::PathRules rules) {
  CallArgs args = parseArgs(raw);
  // Refused here, before any copy of it is expanded, looked up, described or
  // quoted back in an error: a path of megabytes never reaches the system.
  const auto bound = [&](std::string& text, std::string& refused, const char* what) {
    const std::size_t length = pathLength(rules, trimSpace(text));
    if (length <= longestPath(rules)) return;
    refused = fmt::format("{} dài {} {}, quá mức hệ thống cho phép ({})", what, length,
                          rules == Platform::PathRules::posix ? "byte" : "ký tự UTF-16", longestPath(rules));
    text = cutCodePoints(text, refusedTextKept);
  };
  bound(args.Path, args.PathRefused, "đường dẫn");
  bound(args.Cwd, args.CwdRefused, "thư mục làm việc");
  return args;
}

CallArgs parseArgs(std::string_view raw) {
  CallArgs args;
  if (raw.empty()) return args;
  ArgsReader reader(args);
  if (!Json::sax_parse(repairedJson(raw), &reader)) return CallArgs{};
  return args;
}

}  // namespace vk
