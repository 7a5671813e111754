// devrelay: the development relay as a program of its own.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "devrelay/dev_relay.h"

namespace {

constexpr const char* usage =
    "usage: devrelay [--port N] [--cert FILE --key FILE] [--mischief LIST] [--drop-after N] "
    "[--paired] [--burst N] [--quiet]\n"
    "  --port N         port on 127.0.0.1 (default 0: any free port)\n"
    "  --cert, --key    PEM certificate chain and key: serve wss:// as well as ws://\n"
    "  --mischief LIST  treat agents badly, in turn: silent, garbage, binary, oversize,\n"
    "                   at-limit, over-limit, torn, refuse, calls, end-in-calls, stall,\n"
    "                   none\n"
    "  --drop-after N   drop an agent's link once it has sent N frames\n"
    "  --paired         sessions start paired, as if a technician had been let in\n"
    "  --burst N        calls in each burst of the calls mischief (default 1000)\n"
    "  --quiet          tell only where it listens, not every event\n";

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  devrelay::Options options;
  bool quiet = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port")
        options.port = static_cast<std::uint16_t>(std::stoi(value()));
      else if (arg == "--cert")
        options.certFile = value();
      else if (arg == "--key")
        options.keyFile = value();
      else if (arg == "--mischief")
        options.mischief = devrelay::parseMischief(value());
      else if (arg == "--drop-after")
        options.dropAfter = std::stoi(value());
      else if (arg == "--paired")
        options.paired = true;
      else if (arg == "--burst")
        options.burstSize = std::stoi(value());
      else if (arg == "--quiet")
        quiet = true;
      else
        throw std::invalid_argument("unknown option " + arg);
    }
  } catch (const std::exception& e) {
    std::cerr << "devrelay: " << e.what() << "\n" << usage;
    return 2;
  }
  if (!quiet) options.log = say;

  // The relay's own thread must not take the stop signals; main waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    devrelay::DevRelay relay(options);
    const std::string port = std::to_string(relay.port());
    say("devrelay listening on ws://127.0.0.1:" + port);
    if (!options.certFile.empty()) say("devrelay listening on wss://127.0.0.1:" + port);
    say("  agents:      ws://127.0.0.1:" + port + "/agent/connect");
    say("  technicians: devtech ws://127.0.0.1:" + port + " CODE");
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& e) {
    std::cerr << "devrelay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
