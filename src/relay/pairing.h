#pragma once
// Joining one technician to this agent: the relay's "welcome" shows the code,
// a "pair_request" asks the customer.
#include <memory>

namespace vk {

class App;
class RelayConnection;
struct InMsg;

// Runs in the reading task, one welcome after another.
void onWelcome(App& app, const InMsg& msg);
// Runs in a task of its own; answers on the connection the request came on.
void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg);
// For a request that gets no task (too many questions already open): answered
// in the caller's task without a question, approved only if already paired.
void answerPairAtOnce(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg);

}  // namespace vk
