// Screen capture: the X11 root window when there is one, else a capture
// program of the Wayland desktop writing a PNG file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/text.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/png_file.h"
#include "platform/linux/system_error.h"
#include "platform/linux/x11_screen.h"

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

// Tried in this order: grim for wlroots compositors, gnome-screenshot for
// GNOME. Each is given the file to write as its last argument.
struct CaptureProgram {
  const char* name;
  std::vector<std::string> options;
};
const CaptureProgram kCapturePrograms[] = {{"grim", {}}, {"gnome-screenshot", {"-f"}}};

// Enough of a program's complaint for the 400 code points the error keeps.
constexpr std::size_t kErrorBytesKept = 4096;

std::optional<std::string> findOnPath(std::string_view name, std::string_view searchPath) {
  while (!searchPath.empty()) {
    const std::size_t colon = searchPath.find(':');
    std::string dir(searchPath.substr(0, colon));
    searchPath.remove_prefix(colon == std::string_view::npos ? searchPath.size() : colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The file the program writes; removed on every way out.
class TempCapture {
 public:
  static Result<std::unique_ptr<TempCapture>> create(std::string dir) {
    if (!dir.ends_with('/')) dir += '/';
    std::string path = dir + "vkagent-XXXXXX.png";
    const int fd = mkostemps(path.data(), 4, O_CLOEXEC);
    if (fd < 0) return fail(systemError("createtemp", dir + "vkagent-*.png", errno));
    ::close(fd);
    return std::make_unique<TempCapture>(std::move(path));
  }
  explicit TempCapture(std::string path) : path_(std::move(path)) {}
  TempCapture(const TempCapture&) = delete;
  TempCapture& operator=(const TempCapture&) = delete;
  ~TempCapture() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ProgramOutcome {
  bool succeeded = false;
  bool cutShort = false;  // killed: no time is left for another program
  std::string reason;
};

ProgramOutcome runCaptureProgram(Platform& platform, const Platform::ProcessSpec& launch, std::stop_token stop,
                                 Clock::time_point deadline) {
  using Child = Platform::ChildProcess;
  const std::string name = launch.program.substr(launch.program.rfind('/') + 1);
  auto started = platform.startProcess(launch);
  if (!started) return {false, false, name + ": " + started.error().message};
  Child& child = **started;

  std::string errors;
  const auto keepErrors = [&](Child::Stream stream, std::string_view bytes) {
    if (stream == Child::Stream::err && errors.size() < kErrorBytesKept) errors += bytes;
  };
  bool ended = false;
  {
    std::stop_callback onSessionEnd(stop, [&] { child.wake(); });
    while (!(ended = child.copyOutputUntil(Child::Until::exited, keepErrors, deadline)) && !stop.stop_requested() &&
           Clock::now() < deadline) {
    }
  }
  if (ended) {
    // What it wrote last may still be in the pipe.
    child.copyOutputUntil(Child::Until::drained, keepErrors, deadline);
  } else {
    static_cast<void>(child.killTree());
    child.closeOutput();
    static_cast<void>(child.waitExit());
  }

  std::string complaint(trimSpace(errors));
  const auto withComplaint = [&](std::string text) {
    return complaint.empty() ? text : text + ": " + complaint;
  };
  if (!ended && stop.stop_requested()) return {false, true, name + " dừng vì phiên hỗ trợ đã kết thúc"};
  if (!ended) return {false, true, withComplaint(name + " chạy quá thời hạn")};
  const Result<std::uint32_t> status = child.exitStatus();
  if (!status) return {false, false, name + ": " + status.error().message};
  if (status.value() != 0) return {false, false, withComplaint(name + " thoát với mã " + std::to_string(status.value()))};
  return {true, false, ""};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

}  // namespace

Result<ScreenImage> LinuxPlatform::captureScreen(std::stop_token stop, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::vector<std::string> reasons;
  const std::optional<std::string> display = getEnv("DISPLAY");
  if (display && !display->empty()) {
    Result<ScreenImage> shot = x11Screen_.capture(*display, stop, deadline);
    if (shot) return shot;
    reasons.push_back(shot.error().message);
    // No time is left for a capture program.
    if (stop.stop_requested() || Clock::now() >= deadline)
      return fail("không chụp được màn hình: " + cutCodePoints(joined(reasons), 400));
  } else {
    reasons.push_back("không có màn hình X11 (DISPLAY trống)");
  }

  std::vector<ProcessSpec> programs;
  const std::string searchPath = getEnv("PATH").value_or("");
  for (const CaptureProgram& program : kCapturePrograms)
    if (auto found = findOnPath(program.name, searchPath)) programs.push_back({*found, program.options, ""});
  if (programs.empty()) {
    reasons.push_back("không tìm thấy grim hay gnome-screenshot");
  } else {
    auto file = TempCapture::create(tempDir());
    if (!file) return file.error();
    for (ProcessSpec& launch : programs) {
      launch.args.push_back((*file)->path());
      ProgramOutcome run = runCaptureProgram(*this, launch, stop, deadline);
      if (run.succeeded) return readPngFile((*file)->path());
      reasons.push_back(std::move(run.reason));
      if (run.cutShort) break;
    }
  }
  return fail("không chụp được màn hình: " + cutCodePoints(joined(reasons), 400));
}

}  // namespace vk
