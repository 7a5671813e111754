// devtech: a technician's console for the development relay. It joins an
// agent's session by the code the customer reads out, asks to pair, calls
// tools and prints what comes back.
#include <openssl/evp.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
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
    "  read PATH             read_file\n"
    "  ls PATH               list_dir\n"
    "  write PATH TEXT...    write_file\n"
    "  info                  system_info\n"
    "  shot [FILE.jpg]       screenshot, saved as a JPEG file (screenshot.jpg)\n"
    "  call TOOL [JSON]      any tool with raw arguments\n"
    "  flood pair N          N pairing requests at once; counts the answers\n"
    "  flood call N TOOL [JSON]  N calls at once; counts the answers\n"
    "  end [REASON]          end the session\n"
    "  quit\n";

// Long enough for the customer's 110 s pairing question and a 300 s command.
constexpr auto pairWait = 130s;
constexpr auto callWait = 330s;
// What a flood waits for its answers: the ones held by open questions do not
// come until the customer answers.
constexpr auto floodWait = 15s;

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
              << (data.value("timed_out", false) ? " (timed out)" : "") << "\n"
              << data.value("stdout", "");
    const std::string err = data.value("stderr", "");
    if (!err.empty()) std::cout << "--- stderr ---\n" << err;
    std::cout << "\n";
    return;
  }
  std::cout << data.dump(2) << "\n";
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

void call(TechLink& link, const std::string& tool, const Json& args,
          const std::string& imageFile = "") {
  const std::optional<Json> result = link.call(tool, args, callWait);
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
    call(link, "read_file", {{"path", rest}});
  } else if (verb == "ls") {
    call(link, "list_dir", {{"path", rest}});
  } else if (verb == "write") {
    std::string path;
    in >> path;
    call(link, "write_file", {{"path", path}, {"content", restOf(rest)}});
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

// Whatever the agent or the relay said on its own since the last command.
void printNews(TechLink& link) {
  while (const std::optional<Json> news = link.receive(50ms))
    std::cout << "relay: " << news->dump() << "\n";
}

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
    if (args.size() > 2) {
      for (std::size_t i = 2; i < args.size(); ++i) {
        std::cout << "> " << args[i] << "\n";
        if (!runCommand(link, args[i])) break;
      }
      return 0;
    }
    std::string line;
    for (;;) {
      printNews(link);
      std::cout << "tech> " << std::flush;
      if (!std::getline(std::cin, line) || !runCommand(link, line)) break;
    }
  } catch (const std::exception& e) {
    std::cerr << "devtech: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
