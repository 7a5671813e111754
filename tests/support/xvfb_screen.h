#pragma once
// A private X server (Debian's Xvfb) of a chosen size on a free display
// number, whose root window shows the picture a test paints on it. Header
// only, so the benchmarks use it too.
// Xlib's macros (Status, Bool, None) would clash with names of the agent.
#pragma push_macro("Status")
#pragma push_macro("Bool")
#pragma push_macro("None")
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#pragma pop_macro("None")
#pragma pop_macro("Bool")
#pragma pop_macro("Status")
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vk::test {

// Pixels in the screen layout: blue, green, red, unused.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgrx;

  std::uint8_t* at(int x, int y) { return &bgrx[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &bgrx[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

class XvfbScreen {
 public:
  XvfbScreen(int width, int height) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The server writes the display number it chose to descriptor 3. Without
    // -noreset it would start afresh, blank, whenever its last client leaves.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
      close(ready[0]);
      throw std::runtime_error("Xvfb did not start");
    }
    std::string number;
    pollfd fd{ready[0], POLLIN, 0};
    char c;
    while (poll(&fd, 1, 20000) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) {
      stop(SIGKILL);
      throw std::runtime_error("Xvfb gave no display number");
    }
    display_ = ":" + number;
  }
  XvfbScreen(const XvfbScreen&) = delete;
  XvfbScreen& operator=(const XvfbScreen&) = delete;
  ~XvfbScreen() { stop(SIGTERM); }

  const std::string& display() const { return display_; }

  // Ends the server at once, as a display that goes away.
  void vanish() { stop(SIGKILL); }
  // A server that hangs: connects still succeed, nothing is answered.
  void freeze() { kill(pid_, SIGSTOP); }
  void thaw() { kill(pid_, SIGCONT); }

  void paint(const Picture& picture) const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) throw std::runtime_error("cannot open " + display_);
    std::vector<std::uint8_t> copy = picture.bgrx;  // XDestroyImage would free it
    XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(copy.data()), static_cast<unsigned>(picture.width),
                                 static_cast<unsigned>(picture.height), 32, picture.width * 4);
    XPutImage(d, DefaultRootWindow(d), DefaultGC(d, DefaultScreen(d)), image, 0, 0, 0, 0,
              static_cast<unsigned>(picture.width), static_cast<unsigned>(picture.height));
    XSync(d, False);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
  }

 private:
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    kill(pid_, SIGCONT);  // a frozen server takes its signal only once running
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vk::test
