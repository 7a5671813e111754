#include "platform/windows/file_error_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vk {
namespace {

constexpr std::uint32_t kNetnameDeleted = 64;  // ERROR_NETNAME_DELETED: the share went away
constexpr std::uint32_t kDiskFull = 112;

// FindNextFileW's answers in turn (none: it moved on); past the script it
// keeps giving the last, as a search on a vanished share does.
TEST(FileErrorSteps, ASearchEndsAtItsFirstFailedStep) {
  using Answer = std::optional<std::uint32_t>;
  const struct {
    const char* name;
    std::vector<Answer> answers;
    std::size_t entries;
    std::uint32_t result;
  } cases[] = {
      {"only the first entry", {kErrorNoMoreFiles}, 1, 0},
      {"three entries", {{}, {}, kErrorNoMoreFiles}, 3, 0},
      {"the share goes away after two", {{}, kNetnameDeleted}, 2, kNetnameDeleted},
      {"access lost at once", {kErrorAccessDenied}, 1, kErrorAccessDenied},
      {"a failed step without a code", {{}, 0u}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t visited = 0, asked = 0;
    const std::uint32_t result = walkSearch([&] { ++visited; },
                                            [&]() -> Answer {
                                              // Far past any listing here: the walk went round an error.
                                              if (visited > 1000) return kErrorNoMoreFiles;
                                              return c.answers[std::min(asked++, c.answers.size() - 1)];
                                            });
    EXPECT_EQ(visited, c.entries);
    EXPECT_EQ(result, c.result);
  }
}

TEST(FileErrorSteps, WhatFollowsEachAnswerOfTheSwap) {
  const struct {
    std::uint32_t error;
    SwapStep afterReplace, afterMove;
  } cases[] = {
      {0, SwapStep::done, SwapStep::done},
      {kErrorSharingViolation, SwapStep::again, SwapStep::again},
      {kErrorAccessDenied, SwapStep::again, SwapStep::again},
      {kErrorLockViolation, SwapStep::again, SwapStep::again},
      // Both files kept their names.
      {kErrorUnableToRemoveReplaced, SwapStep::again, SwapStep::temporaryKept},
      // The old file lost its name: the new contents must take it.
      {kErrorUnableToMoveReplacement, SwapStep::moveIntoPlace, SwapStep::temporaryKept},
      {kErrorUnableToMoveReplacement2, SwapStep::moveIntoPlace, SwapStep::temporaryKept},
      {kErrorFileNotFound, SwapStep::gone, SwapStep::temporaryKept},
      {kDiskFull, SwapStep::failed, SwapStep::temporaryKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(afterReplace(c.error), c.afterReplace);
    EXPECT_EQ(afterMoveIntoPlace(c.error), c.afterMove);
  }
}

// The swap against scripted answers of ReplaceFileW and MoveFileExW, with
// room for a number of retries.
TEST(FileErrorSteps, TheSwapNeverDropsTheOnlyCopyOfTheNewContents) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> replaces, moves;
    int retries;
    SwapOutcome outcome;
    std::size_t movesMade;
  } cases[] = {
      {"replaced at once", {0}, {}, 3, {SwapStep::done, 0}, 0},
      {"a scanner holds the file for a moment", {kErrorSharingViolation, kErrorAccessDenied, 0}, {}, 3,
       {SwapStep::done, 0}, 0},
      {"held longer than the retries", {kErrorSharingViolation}, {}, 3, {SwapStep::failed, kErrorSharingViolation},
       0},
      {"the old file could not be removed", {kErrorUnableToRemoveReplaced, 0}, {}, 3, {SwapStep::done, 0}, 0},
      {"the old file gone, the temporary moved in", {kErrorUnableToMoveReplacement}, {0}, 3, {SwapStep::done, 0}, 1},
      {"the move waits for a scanner too", {kErrorUnableToMoveReplacement2}, {kErrorSharingViolation, 0}, 3,
       {SwapStep::done, 0}, 2},
      {"a held replacement, then the old file lost", {kErrorSharingViolation, kErrorUnableToMoveReplacement}, {0}, 3,
       {SwapStep::done, 0}, 1},
      {"the move held past the retries", {kErrorUnableToMoveReplacement}, {kErrorSharingViolation}, 2,
       {SwapStep::temporaryKept, kErrorSharingViolation}, 3},
      {"the move refused", {kErrorUnableToMoveReplacement}, {kDiskFull}, 3, {SwapStep::temporaryKept, kDiskFull}, 1},
      {"the old file went away", {kErrorFileNotFound}, {}, 3, {SwapStep::gone, kErrorFileNotFound}, 0},
      {"a disk error", {kDiskFull}, {}, 3, {SwapStep::failed, kDiskFull}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t replaced = 0, moved = 0;
    int pauses = 0;
    const auto answer = [](const std::vector<std::uint32_t>& script, std::size_t& at) {
      const std::uint32_t a = script.empty() ? 0 : script[std::min(at, script.size() - 1)];
      ++at;
      return a;
    };
    const SwapOutcome outcome = swapIn({.replace = [&] { return answer(c.replaces, replaced); },
                                        .moveInPlace = [&] { return answer(c.moves, moved); },
                                        .pauseBeforeRetry = [&] { return pauses++ < c.retries; }});
    EXPECT_EQ(outcome.step, c.outcome.step);
    EXPECT_EQ(outcome.error, c.outcome.error);
    EXPECT_EQ(moved, c.movesMade);
  }
}

}  // namespace
}  // namespace vk
