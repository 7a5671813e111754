#include "ui/actions.h"

#include <optional>

#include "core/app.h"
#include "policy/left_programs.h"
#include "policy/prompts.h"
#include "policy/session_record.h"

namespace vk::ui {

namespace {

// A field of another JSON type counts as absent.
std::optional<std::string> stringField(const Map& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> boolField(const Map& fields, const char* key) {
  const auto it = fields.find(key);
  if (it == fields.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

void answerFromPage(App& app, const Map& fields) {
  answer(app, stringField(fields, "id").value_or(""), boolField(fields, "allow").value_or(false));
}

void changeSettings(App& app, const Map& fields) {
  const std::optional<bool> askEvery = boolField(fields, "askEvery");
  if (!askEvery) return;
  bool switched;
  {
    std::lock_guard lock(app.mu);
    switched = app.askEvery != *askEvery;
    app.askEvery = *askEvery;
  }
  if (switched) recordAskEvery(app, *askEvery);
}

void endFromPage(App& app, const Map&) {
  // With no thread to be had, the reply waits for the end instead.
  if (!app.tasks.spawn([&app] { app.shutdown(reason::customerDisconnected); }))
    app.shutdown(reason::customerDisconnected);
}

void chooseLeftFromPage(App& app, const Map& fields) {
  if (const std::optional<bool> endThem = boolField(fields, "end")) chooseLeft(app, *endThem);
}

}  // namespace vk::ui
