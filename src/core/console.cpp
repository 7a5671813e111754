#include "core/console.h"

#include <cstdio>

namespace vk {

void StdoutConsole::write(std::string_view text) {
  std::lock_guard lock(m_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vk
