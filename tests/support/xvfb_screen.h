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
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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
  ~XvfbScreen() {
    stop(SIGTERM);
    if (held_ >= 0) close(held_);
  }

  const std::string& display() const { return display_; }

  // Ends the server at once, as a display that goes away. Its number stays
  // taken until this object goes: a server that another test starts
  // meanwhile would take the freed number and answer in the dead one's place.
  void vanish() {
    // Servers choose their number by the abstract socket they can bind; a
    // copy of the dying server's listener keeps that name bound throughout.
    held_ = copyOfListener();
    stop(SIGKILL);
    if (held_ < 0) held_ = boundName();  // the next best: the name as soon as it is free
    if (held_ < 0) return;
    // Connects are refused, and those the server never accepted see their
    // end, as with no server at all.
    shutdown(held_, SHUT_RDWR);
    fcntl(held_, F_SETFL, fcntl(held_, F_GETFL) | O_NONBLOCK);
    for (int queued; (queued = accept(held_, nullptr, nullptr)) >= 0;) close(queued);
  }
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

  // The name X clients try first for the display.
  std::string abstractName() const { return "/tmp/.X11-unix/X" + display_.substr(1); }

  int copyOfListener() const {
    // The listener's inode in the table of Unix sockets (where the server's
    // ends of its connections bear the same name), then the server's
    // descriptor that refers to it.
    std::ifstream table("/proc/net/unix");
    std::string line, inode;
    while (inode.empty() && std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, node, path;
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> node >> path && path == "@" + abstractName() &&
          flags == "00010000")  // accepts connections
        inode = node;
    }
    if (inode.empty()) return -1;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      if (std::filesystem::read_symlink(entry.path(), ec) != target) continue;
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      if (pidfd < 0) return -1;
      const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
      close(pidfd);
      return copy;
    }
    return -1;
  }

  int boundName() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = abstractName();
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  pid_t pid_ = -1;
  std::string display_;
  int held_ = -1;  // the vanished server's name, kept from other servers
};

}  // namespace vk::test
