#include "platform/windows/file_error_steps.h"

namespace vk {

namespace {

// A real-time scanner or an indexer opens a freshly written file for a
// moment, without sharing its deletion.
bool heldForAMoment(std::uint32_t error) {
  return error == kErrorSharingViolation || error == kErrorAccessDenied || error == kErrorLockViolation;
}

}  // namespace

std::uint32_t walkSearch(const std::function<void()>& each,
                         const std::function<std::optional<std::uint32_t>()>& next) {
  for (;;) {
    each();
    // A failed step leaves the last entry in place: going on would hand it
    // over again and again (a share or a stick that went away).
    const std::optional<std::uint32_t> error = next();
    if (!error) continue;
    return *error == kErrorNoMoreFiles ? 0 : *error;
  }
}

SwapStep afterReplace(std::uint32_t error) {
  if (error == 0) return SwapStep::done;
  // Both files keep their names.
  if (heldForAMoment(error) || error == kErrorUnableToRemoveReplaced) return SwapStep::again;
  // Without a backup name the old file no longer has its name (1176), or
  // has another one (1177); the temporary still has its own.
  if (error == kErrorUnableToMoveReplacement || error == kErrorUnableToMoveReplacement2)
    return SwapStep::moveIntoPlace;
  if (error == kErrorFileNotFound) return SwapStep::gone;
  return SwapStep::failed;
}

SwapStep afterMoveIntoPlace(std::uint32_t error) {
  if (error == 0) return SwapStep::done;
  if (heldForAMoment(error)) return SwapStep::again;
  return SwapStep::temporaryKept;
}

SwapOutcome swapIn(const SwapCalls& calls) {
  std::uint32_t error = calls.replace();
  SwapStep step = afterReplace(error);
  while (step == SwapStep::again) {
    if (!calls.pauseBeforeRetry()) return {SwapStep::failed, error};
    error = calls.replace();
    step = afterReplace(error);
  }
  if (step != SwapStep::moveIntoPlace) return {step, error};
  error = calls.moveInPlace();
  step = afterMoveIntoPlace(error);
  while (step == SwapStep::again) {
    if (!calls.pauseBeforeRetry()) return {SwapStep::temporaryKept, error};
    error = calls.moveInPlace();
    step = afterMoveIntoPlace(error);
  }
  return {step, error};
}

}  // namespace vk
