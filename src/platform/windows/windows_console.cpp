#include "platform/windows/windows_console.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/windows/windows_text.h"

namespace vk {
namespace {

// Standard output and standard error usually share one window.
std::mutex& consoleLock() {
  // Never destroyed: the console reader and late writers may still run while
  // the process exits.
  static auto* lock = new std::mutex;
  return *lock;
}

void writeConsoleText(HANDLE console, std::string_view text) {
  const std::wstring wide = toWide(text);
  // Older consoles refuse one large write, so it goes in pieces, never
  // splitting a surrogate pair.
  constexpr std::size_t piece = 8192;
  std::size_t done = 0;
  while (done < wide.size()) {
    std::size_t n = std::min(piece, wide.size() - done);
    if (done + n < wide.size() && IS_HIGH_SURROGATE(wide[done + n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    done += written;
  }
}

void writeBytes(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(file, text.data(), n, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void writeStd(DWORD which, std::string_view text) {
  std::lock_guard lock(consoleLock());
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // started without a console
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    writeConsoleText(h, text);
  } else {
    // Redirected output stays UTF-8.
    writeBytes(h, text);
  }
}

class WindowsConsole final : public Console {
 public:
  void write(std::string_view text) override { writeStd(STD_OUTPUT_HANDLE, text); }
};

// Standard input as UTF-8: typed text through the wide console call, since the
// console's code page may not hold Vietnamese letters; redirected input as
// its bytes.
class ConsoleInputBuffer final : public std::streambuf {
 protected:
  int_type underflow() override {
    if (gptr() == egptr()) {
      const std::size_t n = refill();
      if (n == 0) return traits_type::eof();
      setg(bytes_.data(), bytes_.data(), bytes_.data() + n);
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::size_t refill() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return 0;
    DWORD mode = 0;
    return GetConsoleMode(in, &mode) ? readTyped(in) : readRedirected(in);
  }

  std::size_t readRedirected(HANDLE in) {
    DWORD got = 0;
    // A closed pipe (ERROR_BROKEN_PIPE) is the end like any other failure.
    bytes_.resize(4096);
    if (!ReadFile(in, bytes_.data(), static_cast<DWORD>(bytes_.size()), &got, nullptr)) return 0;
    bytes_.resize(got);
    return got;
  }

  std::size_t readTyped(HANDLE in) {
    for (;;) {
      if (atLineStart_ && held_ == 0 && !waitForKey(in)) return 0;
      DWORD got = 0;
      SetLastError(ERROR_SUCCESS);
      if (!ReadConsoleW(in, wide_.data() + held_, static_cast<DWORD>(wide_.size() - held_), &got, nullptr)) return 0;
      if (got == 0) {
        // Ctrl+C cuts the read short; its handler ends the session, and the
        // reader waits for the next line meanwhile.
        if (GetLastError() == ERROR_OPERATION_ABORTED) {
          Sleep(50);
          continue;
        }
        return 0;
      }
      std::size_t units = held_ + got;
      // Ctrl+Z typed at the start of a line is the console's end of input.
      if (atLineStart_ && held_ == 0 && wide_[0] == 0x1A) return 0;
      held_ = 0;
      // A line longer than the buffer arrives in several reads: a high
      // surrogate at the end waits for its low half.
      if (IS_HIGH_SURROGATE(wide_[units - 1])) {
        --units;
        held_ = 1;
      }
      bytes_ = toUtf8(std::wstring_view(wide_.data(), units));
      if (units > 0) atLineStart_ = wide_[units - 1] == L'\n';
      if (held_ != 0) wide_[0] = wide_[units];
      if (!bytes_.empty()) return bytes_.size();
    }
  }

  // A line read echoes what is typed where the read began. Under Wine the
  // agent's lines written meanwhile then go on from that place, over the lines
  // before it: so a read begins only when a key is pressed, where the cursor
  // is at that moment. Other input (mouse, focus, key releases) is dropped, as
  // a line read drops it.
  static bool waitForKey(HANDLE in) {
    for (;;) {
      if (WaitForSingleObject(in, INFINITE) != WAIT_OBJECT_0) return false;
      INPUT_RECORD record{};
      DWORD n = 0;
      if (!PeekConsoleInputW(in, &record, 1, &n)) return false;
      if (n == 0) continue;
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return true;
      if (!ReadConsoleInputW(in, &record, 1, &n)) return false;
    }
  }

  std::array<wchar_t, 1024> wide_{};
  std::size_t held_ = 0;
  bool atLineStart_ = true;
  std::string bytes_;
};

}  // namespace

Console& windowsConsole() {
  static auto* console = new WindowsConsole;
  return *console;
}

void writeWindowsError(std::string_view text) { writeStd(STD_ERROR_HANDLE, text); }

void leaveConsoleIfAlone() {
  // The list holds every process attached to the console, this one included:
  // one entry means the window was made for us alone.
  DWORD ids[2];
  if (GetConsoleProcessList(ids, 2) != 1) return;
  std::lock_guard lock(consoleLock());
  DWORD mode = 0;
  bool wasConsole[3] = {};
  const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) wasConsole[i] = GetConsoleMode(GetStdHandle(streams[i]), &mode) != 0;
  if (!FreeConsole()) return;
  // Their handles died with the console; a later write must find none.
  for (int i = 0; i < 3; ++i)
    if (wasConsole[i]) SetStdHandle(streams[i], nullptr);
}

std::istream& windowsConsoleInput() {
  static auto* input = new std::istream(new ConsoleInputBuffer);
  return *input;
}

}  // namespace vk
