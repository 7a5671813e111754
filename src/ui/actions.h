#pragma once
// The four things the customer can do from the page.
#include "ui/action_wrapper.h"

namespace vk {
class App;
}

namespace vk::ui {

// {"id": string, "allow": boolean}: answers a pending prompt.
void answerFromPage(App& app, const Map& fields);
// {"askEvery": boolean}: turns ask-every mode on or off.
void changeSettings(App& app, const Map& fields);
// Ends the session on a task of its own so the reply goes out at once.
void endFromPage(App& app, const Map& fields);
// {"end": boolean}: at the end, ends what the calls left running, or lets it run.
void chooseLeftFromPage(App& app, const Map& fields);

}  // namespace vk::ui
