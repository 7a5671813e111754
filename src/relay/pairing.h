#pragma once
// Joining one technician to this agent: the relay's "welcome" shows the code,
// a "pair_request" asks the customer.
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace vk {

class App;
class RelayConnection;
struct InMsg;
struct PairingGrant;

// Whether a welcome's word pairs an attended run: only as the pairing the
// customer approved, to the same technician (the name as the welcome leaves
// it) under the same code or resume token.
bool welcomeResumes(const std::optional<PairingGrant>& grant, bool saysPaired, std::string_view code,
                    std::string_view resumeToken, std::string_view operatorName);

// What pairing questions asked from now on belong to; the reading task takes
// it as a request comes.
std::stop_token pairingLink(App& app);
// Takes back the questions of the current link (it ended): answering one then
// pairs nothing.
void withdrawPairingQuestions(App& app);

// Runs in the reading task, one welcome after another.
void onWelcome(App& app, const InMsg& msg);
// Runs in a task of its own; answers on the connection the request came on.
// The question goes when `link` is withdrawn.
void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                std::stop_token link);
// On the current link.
void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg);
// For a request that gets no task (too many questions already open): answered
// in the caller's task without a question, approved only if already paired.
void answerPairAtOnce(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg);

}  // namespace vk
