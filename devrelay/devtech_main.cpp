// devtech: a technician's console for the development relay. It joins an
// agent's session by the code the customer reads out, asks to pair, calls
// tools and prints what comes back.
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devrelay/tech_link.h"

namespace {

using devrelay::TechLink;
using Json = TechLink::Json;
using namespace std::chrono_literals;

constexpr const char* usage =
    "usage: devtech [--name NAME] RELAY CODE [COMMAND...]\n"
    "  RELAY  the development relay, e.g. ws://127.0.0.1:8765\n"
    "  CODE   the code the agent shows, e.g. AB12-CD34\n"
    "Commands, given as arguments or typed one per line:\n"
    "  pair                  ask the customer to let you in\n"
    "  run COMMAND...        run_command\n"
    "  read PATH [OFFSET [MAX]]  read_file, from byte OFFSET, at most MAX bytes\n"
    "  ls PATH               list_dir\n"
    "  write PATH TEXT...    write_file\n"
    "  A PATH with spaces goes in quotes, \"...\" or '...': write \"C:\\khách hàng\\a.txt\" TEXT;\n"
    "  so does one that ends in a number, which read would take for its OFFSET\n"
    "  info                  system_info\n"
    "  shot [FILE.jpg]       screenshot, saved as a JPEG file (screenshot.jpg)\n"
    "  call TOOL [JSON]      any tool with raw arguments (a picture is saved as screenshot.jpg)\n"
    "  flood pair N          N pairing requests at once; counts the answers\n"
    "  flood call N TOOL [JSON]  N calls at once; counts the answers\n"
    "  end [REASON]          end the session; the customer never reads REASON: the agent\n"
    "                        shows its own end text, and only REASON \"expired\" changes it\n"
    "  quit\n";

// Long enough for the customer's 110 s pairing question and a 300 s command.
constexpr auto pairWait = 130s;
constexpr auto callWait = 330s;
// What a flood waits for its answers: the ones held by open questions do not
// come until the customer answers.
constexpr auto floodWait = 15s;
// A call with no result after this long is most likely held by the
// customer's question in ask-every mode.
constexpr auto quietCall = 1500ms;

std::string base64Decoded(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
  out.resize(size);
  return out;
}

void printResult(const Json& result, const std::string& imageFile) {
  if (!result.value("ok", false)) {
    std::cout << "error (" << result.value("error_code", "") << "): " << result.value("error", "")
              << "\n";
    return;
  }
  if (!result.contains("data")) {
    std::cout << "ok (no data)\n";
    return;
  }
  const Json& data = result["data"];
  if (data.is_object() && data.value("mime", "") == "image/jpeg") {
    std::ofstream(imageFile, std::ios::binary) << base64Decoded(data.value("data", ""));
    std::cout << "screenshot " << data.value("width", 0) << "x" << data.value("height", 0)
              << " (screen " << data.value("orig_width", 0) << "x" << data.value("orig_height", 0)
              << ") saved to " << imageFile << "\n";
    return;
  }
  if (data.is_object() && data.contains("stdout")) {
    std::cout << "exit code " << data.value("exit_code", 0)
              << (data.value("timed_out", false) ? " (timed out)" : "") << "\n";
    // PowerShell held to a company's restricted language (AppLocker, App Control).
    if (const std::string mode = data.value("language_mode", ""); !mode.empty())
      std::cout << "PowerShell language: " << mode << "\n";
    std::cout << data.value("stdout", "");
    const std::string err = data.value("stderr", "");
    if (!err.empty()) std::cout << "--- stderr ---\n" << err;
    std::cout << "\n";
    return;
  }
  Json shown = data;
  // system_info carries its inventory as JSON text.
  if (shown.is_object() && shown.contains("details") && shown["details"].is_string()) {
    Json details = Json::parse(shown["details"].get<std::string>(), nullptr, false);
    if (!details.is_discarded()) shown["details"] = std::move(details);
  }
  std::cout << shown.dump(2) << "\n";
}

// The rest of the line after the first word.
std::string restOf(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// A path and what follows it on the line. A path in double or single quotes
// may hold spaces; there are no escapes, so Windows' backslashes stay as typed.
struct PathAndRest {
  std::string path;
  std::string rest;
  bool quoted = false;
  std::string error;  // set when the line cannot be read without guessing
};

PathAndRest splitPath(const std::string& text) {
  PathAndRest out;
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) {
    out.error = "no path given";
    return out;
  }
  const char quote = text[start];
  std::size_t end;
  if (quote == '"' || quote == '\'') {
    end = text.find(quote, start + 1);
    if (end == std::string::npos) {
      out.error = std::string("the path's closing ") + quote + " is missing";
      return out;
    }
    out.path = text.substr(start + 1, end - start - 1);
    out.quoted = true;
    ++end;
    if (end < text.size() && text[end] != ' ' && text[end] != '\t') {
      out.error = "the closing quote must end the path";
      return out;
    }
  } else {
    end = text.find_first_of(" \t", start);
    if (end == std::string::npos) end = text.size();
    out.path = text.substr(start, end - start);
  }
  const std::size_t restStart = text.find_first_not_of(" \t", end);
  if (restStart != std::string::npos) out.rest = text.substr(restStart);
  if (out.path.empty()) out.error = "the path is empty";
  return out;
}

// read and ls take one path: the whole rest of the line, or one quoted path
// and nothing after it.
std::optional<std::string> onlyPath(const std::string& verb, const std::string& text) {
  PathAndRest p = splitPath(text);
  if (p.error.empty() && !p.quoted) return text.substr(text.find_first_not_of(" \t"));
  if (p.error.empty() && !p.rest.empty())
    p.error = "text after the quoted path: " + p.rest;
  if (p.error.empty()) return p.path;
  std::cout << "not sent: " << p.error << "\n  usage: " << verb << " PATH, or " << verb
            << " \"PATH WITH SPACES\"\n";
  return std::nullopt;
}

// How many words after a path are looked at for its continuation: a folder
// name of more words than this is not guessed at.
constexpr std::size_t continuationWords = 4;

// The words of `rest` that seem to continue the path, joined by a space;
// empty when it does not seem to go on. It goes on when the first word holds
// a separator, or a later one among the first few has one after a name
// ("mới/a.txt"): a word that starts with one is a path of its own in the text.
std::string pathContinuation(const std::string& rest) {
  std::istringstream in(rest);
  std::string word, words;
  for (std::size_t i = 0; i < continuationWords && in >> word; ++i) {
    words += (words.empty() ? "" : " ") + word;
    const std::size_t sep = word.find_first_of("/\\");
    if (sep != std::string::npos && (i == 0 || sep > 0)) return words;
  }
  return "";
}

// write's path is its first word unless quoted. When the text goes on like a
// path ("write ~/Thư mục mới/a.txt ..."), the path surely held spaces: the
// line is refused rather than a file written somewhere else.
std::optional<PathAndRest> writePath(const std::string& text) {
  PathAndRest p = splitPath(text);
  if (p.error.empty() && !p.quoted) {
    if (const std::string more = pathContinuation(p.rest); !more.empty())
      p.error = "the path seems to go on after a space (\"" + p.path + " " + more + "\"); put it in quotes";
  }
  if (p.error.empty()) return p;
  std::cout << "not written: " << p.error
            << "\n  usage: write PATH TEXT, or write \"PATH WITH SPACES\" TEXT\n";
  return std::nullopt;
}

// read's arguments: its path, then a byte offset and a largest size when the
// line ends in one or two numbers.
std::optional<Json> readArgs(const std::string& text) {
  std::string path = text;
  std::vector<std::string> numbers;
  while (numbers.size() < 2) {
    const std::size_t end = path.find_last_not_of(" \t");
    if (end == std::string::npos) break;
    const std::size_t start = path.find_last_of(" \t", end);
    if (start == std::string::npos) break;  // the path itself
    const std::string word = path.substr(start + 1, end - start);
    if (word.size() > 15 || word.find_first_not_of("0123456789") != std::string::npos) break;
    numbers.insert(numbers.begin(), word);
    path.erase(start);
  }
  const std::optional<std::string> only = onlyPath("read", path);
  if (!only) return std::nullopt;
  Json args = {{"path", *only}};
  if (!numbers.empty()) args["offset"] = std::stoll(numbers[0]);
  if (numbers.size() > 1) args["max_bytes"] = std::stoll(numbers[1]);
  return args;
}

void call(TechLink& link, const std::string& tool, const Json& args,
          const std::string& imageFile = "screenshot.jpg") {
  const std::optional<Json> result = link.call(tool, args, callWait, quietCall, [] {
    std::cout << "waiting for the customer… (or for the call to finish)" << std::endl;
  });
  if (!result)
    std::cout << "no result came\n";
  else
    printResult(*result, imageFile);
}

// Sends the burst and tells how it was answered: how many ids got an answer,
// by outcome, and whether any got more than one.
void flood(TechLink& link, const Json& message, int count) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> ids = link.burst(message, count);
  const auto sent = std::chrono::steady_clock::now();
  const auto answers = link.answers(ids, ids.size(), floodWait);
  std::map<std::string, int> outcomes;
  int repeated = 0;
  for (const auto& [id, list] : answers) {
    if (list.size() > 1) ++repeated;
    const Json& a = list.front();
    const std::string outcome = a.contains("approved")
                                    ? (a.value("approved", false) ? "approved" : "refused")
                                    : (a.value("ok", false) ? "ok" : a.value("error_code", "?"));
    ++outcomes[outcome];
  }
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "sent " << ids.size() << " in " << ms(sent - started) << " ms; answered "
            << answers.size() << " within " << ms(std::chrono::steady_clock::now() - sent)
            << " ms";
  for (const auto& [outcome, n] : outcomes) std::cout << "; " << outcome << " " << n;
  std::cout << "; unanswered " << ids.size() - answers.size() << "; answered twice or more "
            << repeated << "\n";
}

// Returns false when the session is over for this console.
bool runCommand(TechLink& link, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  const std::string rest = restOf(line);
  if (verb.empty()) return true;
  if (verb == "quit" || verb == "exit") return false;
  if (verb == "pair") {
    std::cout << "waiting for the customer to answer…" << std::endl;
    const std::optional<bool> approved = link.pair(pairWait);
    std::cout << (!approved   ? "no answer came\n"
                  : *approved ? "paired\n"
                              : "the customer refused\n");
  } else if (verb == "run") {
    call(link, "run_command", {{"command", rest}});
  } else if (verb == "read") {
    if (const auto args = readArgs(rest)) call(link, "read_file", *args);
  } else if (verb == "ls") {
    if (const auto path = onlyPath(verb, rest)) call(link, "list_dir", {{"path", *path}});
  } else if (verb == "write") {
    if (const auto p = writePath(rest))
      call(link, "write_file", {{"path", p->path}, {"content", p->rest}});
  } else if (verb == "info") {
    call(link, "system_info", Json::object());
  } else if (verb == "shot") {
    call(link, "screenshot", Json::object(), rest.empty() ? "screenshot.jpg" : rest);
  } else if (verb == "call") {
    std::string tool;
    in >> tool;
    const std::string args = restOf(rest);
    call(link, tool, args.empty() ? Json::object() : Json::parse(args, nullptr, false));
  } else if (verb == "flood") {
    std::string kind, tool;
    int count = 0;
    in >> kind >> count;
    if (kind == "pair" && count > 0) {
      flood(link, {{"type", "pair_request"}}, count);
    } else if (kind == "call" && count > 0 && in >> tool) {
      std::string args;
      std::getline(in >> std::ws, args);
      flood(link,
            {{"type", "call"},
             {"tool", tool},
             {"args", args.empty() ? Json::object() : Json::parse(args, nullptr, false)}},
            count);
    } else {
      std::cout << usage;
    }
  } else if (verb == "end") {
    link.end(rest);
    if (const std::optional<Json> bye = link.receive(5s)) std::cout << bye->dump() << "\n";
    return false;
  } else {
    std::cout << usage;
  }
  return true;
}

struct News {
  bool printed = false;
  bool sessionOver = false;  // the agent said bye: the relay has forgotten the session
};

// Whatever the agent or the relay said on its own, as it comes.
News printNews(TechLink& link, bool freshLine) {
  News news;
  while (const std::optional<Json> message = link.receive(1ms)) {
    if (!news.printed && freshLine) std::cout << "\n";
    news.printed = true;
    const std::string type =
        message->is_object() && (*message)["type"].is_string() ? (*message)["type"].get<std::string>() : "";
    std::cout << "relay: " << message->dump();
    if (type == "bye") {
      std::cout << " (the agent ended the session)";
      news.sessionOver = true;
    } else if (type == "agent_offline") {
      std::cout << " (the agent's link is down; it may come back)";
    } else if (type == "agent_online") {
      std::cout << " (the agent is online)";
    }
    std::cout << std::endl;
  }
  return news;
}

// Lines typed on standard input, read without blocking, so that what the
// relay says meanwhile shows at once instead of after the next command.
class TypedLines {
 public:
  // A whole line, or nothing when none came within the limit.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    if (std::optional<std::string> line = takeLine()) return line;
    if (ended_) return takeRest();
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char bytes[4096];
    const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) return std::nullopt;
    if (n <= 0) {
      ended_ = true;
    } else {
      held_.append(bytes, static_cast<std::size_t>(n));
    }
    if (std::optional<std::string> line = takeLine()) return line;
    return ended_ ? takeRest() : std::nullopt;
  }
  bool ended() const { return ended_ && held_.empty(); }

 private:
  std::optional<std::string> takeLine() {
    const std::size_t end = held_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = held_.substr(0, end);
    held_.erase(0, end + 1);
    return line;
  }
  std::optional<std::string> takeRest() {
    if (held_.empty()) return std::nullopt;
    return std::exchange(held_, "");
  }

  std::string held_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string name;
  if (args.size() >= 2 && args[0] == "--name") {
    name = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) {
    std::cerr << usage;
    return 2;
  }
  try {
    TechLink link(args[0], args[1], name);
    std::cout << "joined session " << link.joined().value("code", "") << "; the agent is "
              << (link.joined().value("agent_online", false) ? "online" : "offline") << "\n";
    link.endWaitsOnDisconnect(true);
    if (args.size() > 2) {
      for (std::size_t i = 2; i < args.size(); ++i) {
        std::cout << "> " << args[i] << "\n";
        if (!runCommand(link, args[i]) || printNews(link, false).sessionOver) break;
      }
      return 0;
    }
    TypedLines typed;
    for (bool prompted = false;;) {
      if (!prompted) std::cout << "tech> " << std::flush;
      prompted = true;
      if (const std::optional<std::string> line = typed.next(200ms)) {
        prompted = false;
        if (!runCommand(link, *line)) break;
      } else if (typed.ended()) {
        break;
      }
      const News news = printNews(link, prompted);
      if (news.sessionOver) {
        std::cout << "the session is over\n";
        break;
      }
      if (news.printed) prompted = false;
    }
  } catch (const std::exception& e) {
    std::cerr << "devtech: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
