#pragma once
// Where customer-facing console text goes. The agent writes to standard
// output; tests capture the text instead.
#include <mutex>
#include <string>
#include <string_view>

namespace vk {

class Console {
 public:
  virtual ~Console() = default;
  // Writes the text as one piece; lines of two writers never mix mid-line.
  virtual void write(std::string_view text) = 0;
  void line(std::string_view text) { write(std::string(text) + "\n"); }
};

class StdoutConsole final : public Console {
 public:
  void write(std::string_view text) override;

 private:
  std::mutex m_;
};

class CapturedConsole final : public Console {
 public:
  void write(std::string_view text) override {
    std::lock_guard lock(m_);
    text_ += text;
  }
  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
};

}  // namespace vk
