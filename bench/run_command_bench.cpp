// A `true` run_command round trip from a technician through the development
// relay and the agent's executable, against two floors measured in the same
// run: spawning `bash -c true` bare, and what any runner of a script needs
// (the script written to a file, bash started on it with its output on
// pipes, both read to their end, the exit awaited, the file removed); and
// the same round trip with the session record written. Medians of many calls.
//
//   run_command_bench [--calls N] [--build-dir DIR]
//
// DIR is the build folder holding VelkaroAgent and devrelay/devrelay; by
// default the parent of this program's folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A program started with pipes on its standard input and output.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(in_);
    close(out_);
  }

  // Reads the output until it holds the needle; all of it so far.
  const std::string& waitFor(const std::string& needle,
                             std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    while (text_.find(needle) == std::string::npos) {
      if (Clock::now() > deadline) throw std::runtime_error("no \"" + needle + "\" in:\n" + text_);
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("output ended:\n" + text_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  void write(const std::string& s) {
    if (::write(in_, s.data(), s.size()) < 0) throw std::runtime_error("write");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string text_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double spawnTrueMicros() {
  const auto start = Clock::now();
  std::string bash = "/bin/bash", c = "-c", t = "true";
  char* argv[] = {bash.data(), c.data(), t.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The runner's floor: the work any runner does for `true`, with nothing of
// the agent's own.
double scriptRunnerMicros() {
  const auto start = Clock::now();
  char path[] = "/tmp/vk-bench-XXXXXX.sh";
  const int fd = mkostemps(path, 3, O_CLOEXEC);
  if (fd < 0 || ::write(fd, "true", 4) != 4 || close(fd) != 0) throw std::runtime_error("script file");
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string bash = "/bin/bash", noProfile = "--noprofile", noRc = "--norc";
  char* argv[] = {bash.data(), noProfile.data(), noRc.data(), path, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) throw std::runtime_error("poll");
    for (pollfd& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      char buf[4096];
      if (read(f.fd, buf, sizeof buf) <= 0) close(f.fd), f.fd = -1, --open;
    }
  }
  waitpid(pid, nullptr, 0);
  unlink(path);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
  int calls = 200;
  std::filesystem::path build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--build-dir") == 0) build = argv[i + 1];
  }

  Program relay({(build / "devrelay" / "devrelay").string(), "--port", "0", "--quiet"});
  const std::string marker = "devrelay listening on ws://127.0.0.1:";
  const std::string& said = relay.waitFor("/agent/connect");
  const std::string port = std::to_string(std::stoi(said.substr(said.find(marker) + marker.size())));

  asio::io_context io;
  // One technician session with an agent; `options` go to the agent, which
  // runs with its home in `home` when one is given.
  struct Session {
    std::unique_ptr<Program> agent;
    std::unique_ptr<websocket::stream<asio::ip::tcp::socket>> ws;
    beast::flat_buffer buffer;
    int next = 0;

    Json receive() {
      buffer.clear();
      ws->read(buffer);
      return Json::parse(beast::buffers_to_string(buffer.data()));
    }
    Json until(const std::string& type, const std::string& id) {
      for (;;) {
        const Json m = receive();
        if (m.value("type", "") == type && m.value("id", "") == id) return m;
      }
    }
  };
  const auto openSession = [&](const std::vector<std::string>& options, const std::string& home) {
    auto s = std::make_unique<Session>();
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!home.empty()) argv.push_back("HOME=" + home);
    argv.insert(argv.end(), {(build / "VelkaroAgent").string(), "--relay",
                             "ws://127.0.0.1:" + port + "/agent/connect", "--no-browser", "--no-elevate"});
    argv.insert(argv.end(), options.begin(), options.end());
    s->agent = std::make_unique<Program>(argv);
    const std::string label = "MÃ KẾT NỐI CỦA BẠN:  ";
    const std::string& shown = s->agent->waitFor("Đọc mã này cho kỹ thuật viên Velkaro.");
    const std::size_t at = shown.find(label) + label.size();
    std::string code = shown.substr(at, shown.find(' ', at) - at);
    std::erase(code, '-');
    s->ws = std::make_unique<websocket::stream<asio::ip::tcp::socket>>(io);
    s->ws->next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
    s->ws->handshake("127.0.0.1:" + port, "/tech?code=" + code + "&name=Bench");
    s->receive();  // the relay's greeting
    s->ws->write(asio::buffer(Json{{"type", "pair_request"}, {"id", "p1"}}.dump()));
    s->agent->waitFor("CẦN BẠN XÁC NHẬN");
    s->agent->write("y\n");
    if (!s->until("pair_response", "p1").value("approved", false)) throw std::runtime_error("pairing refused");
    return s;
  };

  char homeTemplate[] = "/tmp/vk-bench-home-XXXXXX";
  if (mkdtemp(homeTemplate) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string home = homeTemplate;
  std::unique_ptr<Session> plain = openSession({"--no-record"}, "");
  std::unique_ptr<Session> recorded = openSession({}, home);

  const auto roundTripOn = [&](Session& session, const std::string& tool, bool ok) {
    const std::string id = "c" + std::to_string(++session.next);
    const auto start = Clock::now();
    session.ws->write(asio::buffer(
        Json{{"type", "call"}, {"id", id}, {"tool", tool}, {"args", {{"command", "true"}}}}.dump()));
    const Json result = session.until("result", id);
    if (result.value("ok", false) != ok) throw std::runtime_error("unexpected result: " + result.dump());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  const auto roundTrip = [&](const std::string& tool, bool ok) { return roundTripOn(*plain, tool, ok); };
  auto& ws = *plain->ws;
  const auto receive = [&] { return plain->receive(); };

  // The relay answers a message it has no use for itself: its share of the road.
  const auto relayEcho = [&] {
    const auto start = Clock::now();
    ws.write(asio::buffer(Json{{"type", "no_such_message"}}.dump()));
    while (receive().value("type", "") != "error") {
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };

  // Alternating them spreads the machine's other load over all of them.
  std::vector<double> commands, relayOnly, spawns, runners, echoes, recordedCommands;
  for (int i = 0; i < calls + 10; ++i) {
    const double command = roundTrip("run_command", true);
    const double recordedCommand = roundTripOn(*recorded, "run_command", true);
    // A tool name no tool has: the same road without a process.
    const double refused = roundTrip("no_such_tool", false);
    const double spawn = spawnTrueMicros();
    const double runner = scriptRunnerMicros();
    const double echo = relayEcho();
    if (i >= 10) {
      commands.push_back(command), relayOnly.push_back(refused), spawns.push_back(spawn), runners.push_back(runner);
      echoes.push_back(echo), recordedCommands.push_back(recordedCommand);
    }
  }
  ws.write(asio::buffer(Json{{"type", "end"}, {"reason", ""}}.dump()));
  recorded->ws->write(asio::buffer(Json{{"type", "end"}, {"reason", ""}}.dump()));
  recorded->agent->waitFor("Biên bản phiên đã lưu tại: ");
  std::filesystem::remove_all(home);

  const double trip = median(commands), road = median(relayOnly), bare = median(spawns), floor = median(runners);
  std::printf("%d calls, medians:\n", calls);
  std::printf("  bare bash -c true spawn:            %6.0f us\n", bare);
  std::printf("  script runner's floor:              %6.0f us   ratio %.2f to the spawn (script file, pipes, EOF, wait)\n",
              floor, floor / bare);
  std::printf("  run_command true round trip:        %6.0f us   ratio %.2f to the spawn, %.2f to the floor\n", trip,
              trip / bare, trip / floor);
  std::printf("  round trip of a refused call:       %6.0f us   (relay, agent link and call handling)\n",
              road);
  std::printf("  the relay's share of that road:      %6.0f us   (technician to relay and back)\n",
              median(echoes));
  std::printf("  run_command without that road:      %6.0f us   ratio %.2f to the spawn, %.2f to the floor\n",
              trip - road, (trip - road) / bare, (trip - road) / floor);
  const double recordedTrip = median(recordedCommands);
  std::printf("  run_command round trip, with record: %6.0f us   ratio %.2f to the one without\n", recordedTrip,
              recordedTrip / trip);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "run_command_bench: %s\n", e.what());
  return 1;
}
