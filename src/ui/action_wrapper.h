#pragma once
// The page's actions: POST requests with a small JSON object body.
#include "core/json.h"
#include "ui/http.h"

namespace vk::ui {

// Receives the decoded request fields; empty when the body was unusable.
using Action = std::function<void(const Map& fields)>;

// The handler of one action route: checks method and type, decodes the body
// and always answers {"ok":true}, whatever the action did.
Handler post(Action action);

}  // namespace vk::ui
