#pragma once
// The state object the page polls once a second.
#include "core/json.h"

namespace vk {
class App;
struct ChangesView;
}

namespace vk::ui {

inline constexpr std::size_t snapshotJournalEntries = 100;

// The state in its JSON wire form: keys in byte order, as a key-value map is
// written; the prompts and journal entries inside keep their record field order.
std::string snapshotText(App& app);

// What the session changed, as the end screen reads it: {"lines":[{"added",
// "call" when known,"words"}],"pending","read","unreadable":[…]}.
Json changesJson(const ChangesView& view);

// An 8-byte code as its two halves joined by "-"; any other code unchanged.
std::string displayCode(const std::string& code);

}  // namespace vk::ui
