#pragma once
// What the Windows file calls do next after the system answered with an
// error code: the end of a folder's search, and the swap of a freshly
// written file over the old one. Pure, so it is built and tested everywhere;
// the codes are the system's own (winerror.h).
#include <cstdint>
#include <functional>
#include <optional>

namespace vk {

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorUnableToRemoveReplaced = 1175;
inline constexpr std::uint32_t kErrorUnableToMoveReplacement = 1176;
inline constexpr std::uint32_t kErrorUnableToMoveReplacement2 = 1177;

// Hands the entry at hand to `each`, then asks `next` (FindNextFileW) for the
// following one: none when it moved on, else the error it reported. The
// first failed step ends the walk: 0 at the normal end (ERROR_NO_MORE_FILES),
// else the error that cut the search short, which is the listing's.
std::uint32_t walkSearch(const std::function<void()>& each,
                         const std::function<std::optional<std::uint32_t>()>& next);

enum class SwapStep {
  done,           // the new contents are in place
  again,          // someone holds a file for a moment: the same call after a pause
  moveIntoPlace,  // the old file is gone and its name free: the temporary is renamed onto it
  gone,           // the old file went away before the swap
  failed,         // the old file stands as it was; the temporary goes
  temporaryKept,  // the old file is gone and the temporary could not take its name:
                  // it alone holds the new contents
};
// After ReplaceFileW, called without a backup name.
SwapStep afterReplace(std::uint32_t error);
// After MoveFileExW of the temporary onto the old name.
SwapStep afterMoveIntoPlace(std::uint32_t error);

struct SwapCalls {
  std::function<std::uint32_t()> replace;      // ReplaceFileW: 0, or its error
  std::function<std::uint32_t()> moveInPlace;  // MoveFileExW: 0, or its error
  // Waits before another try; false once the time for tries has run out.
  std::function<bool()> pauseBeforeRetry;
};
struct SwapOutcome {
  SwapStep step;  // done, gone, failed or temporaryKept
  std::uint32_t error = 0;
  bool operator==(const SwapOutcome&) const = default;
};
// Swaps the temporary in: ReplaceFileW, retried while a file is held for a
// moment, and the move onto the name when the replacement lost the old file.
SwapOutcome swapIn(const SwapCalls& calls);

}  // namespace vk
