#include "relay/pairing.h"

#include <utility>

#include "core/app.h"
#include "core/text.h"
#include "policy/journal.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "relay/connection.h"
#include "relay/messages.h"

namespace vk {

namespace {

constexpr const char* pairTitleSuffix = " muốn kết nối để sửa máy của bạn";
constexpr const char* pairDetail =
    "Nếu cho phép, kỹ thuật viên có TOÀN QUYỀN thao tác trên máy này trong suốt phiên: chạy lệnh, "
    "đọc và ghi file, chụp màn hình, kể cả các thao tác thay đổi hệ thống — và sẽ KHÔNG hỏi lại "
    "từng bước.\n"
    "Mọi thao tác đều hiện trong danh sách hoạt động bên dưới, và bạn ngắt kết nối được bất cứ lúc "
    "nào.\n"
    "Chỉ bấm Cho phép nếu chính bạn vừa đọc mã kết nối cho kỹ thuật viên Velkaro.";
constexpr const char* pairTool = "connect";

std::string repeated(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string codeBox(const std::string& code) {
  // Eight characters read more easily to a technician as two groups of four.
  // The relay's text is shown, never obeyed by the terminal.
  const std::string shown =
      visibleControls(code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code);
  const std::string rule = repeated("─", 38);
  return "\n"
         "  ┌" +
         rule +
         "┐\n"
         "  │   MÃ KẾT NỐI CỦA BẠN:  " +
         shown +
         "     │\n"
         "  └" +
         rule +
         "┘\n"
         "  Đọc mã này cho kỹ thuật viên Velkaro.\n";
}

// With `mu` held: the questions of the current link leave the list now, so
// neither the page nor the console can answer them; the returned source,
// stopped once `mu` is released, wakes their askers.
std::stop_source takeQuestionsBack(App& app) {
  std::stop_source old = std::exchange(app.pairingQuestions, std::stop_source{});
  std::erase_if(app.prompts, [&](const std::shared_ptr<Prompt>& p) { return p->withdrawnBy == old.get_token(); });
  return old;
}

}  // namespace

bool welcomeResumes(const std::optional<PairingGrant>& grant, bool saysPaired, std::string_view code,
                    std::string_view resumeToken, std::string_view operatorName) {
  if (!saysPaired || !grant) return false;
  if (operatorName != grant->operatorName) return false;
  // An empty code or token names no link at all.
  const bool sameToken = !grant->resumeToken.empty() && resumeToken == grant->resumeToken;
  const bool sameCode = !grant->code.empty() && code == grant->code;
  return sameToken || sameCode;
}

std::stop_token pairingLink(App& app) {
  std::lock_guard lock(app.mu);
  return app.pairingQuestions.get_token();
}

void withdrawPairingQuestions(App& app) {
  std::stop_source old;
  {
    std::lock_guard lock(app.mu);
    old = takeQuestionsBack(app);
  }
  old.request_stop();
}

void onWelcome(App& app, const InMsg& msg) {
  bool codeChanged;
  bool paired;
  std::string newlyRighted;
  std::stop_source withdrawn(std::nostopstate);
  {
    std::lock_guard lock(app.mu);
    codeChanged = msg.Code != app.code;
    const std::string& operatorAfter = msg.Operator.empty() ? app.operatorName : msg.Operator;
    // A question names one technician under one code: a yes to it is not
    // one to whoever the relay puts there next.
    if (codeChanged || operatorAfter != app.operatorName) withdrawn = takeQuestionsBack(app);
    if (app.unattended) {
      // A resident copy's customer consented at the install. The session's
      // four hours count from the first rights the relay gave in it: an
      // unpaired word in between does not start them again.
      paired = msg.Paired;
      if (paired) {
        const TimePoint since = app.grant ? app.grant->approvedAt : TimePoint::now();
        app.pairedAt = since;
        // The customer's record names each technician that consent reached.
        if (!app.grant || app.grant->operatorName != operatorAfter) {
          app.grant = PairingGrant{operatorAfter, msg.Code, msg.ResumeToken, since};
          newlyRighted = operatorAfter;
        }
      } else {
        app.pairedAt = {};
      }
    } else {
      // Consent never rests on the relay's word: what it does not resume, it
      // ends, and only a new yes pairs again.
      paired = welcomeResumes(app.grant, msg.Paired, msg.Code, msg.ResumeToken, operatorAfter);
      if (!paired) app.grant.reset();
      app.pairedAt = paired ? app.grant->approvedAt : TimePoint{};
    }
    app.paired = paired;
    app.code = msg.Code;
    app.resumeToken = msg.ResumeToken;
    if (!msg.Operator.empty()) app.operatorName = msg.Operator;
    if (app.status != status::ended) app.status = paired ? status::paired : status::waiting;
  }
  withdrawn.request_stop();
  if (paired) beginPlaces(app);
  if (!newlyRighted.empty())
    addActivity(app, pairTool, newlyRighted + " được toàn quyền hỗ trợ như bạn đã cho phép khi cài hỗ trợ thường trú",
                activityStatus::ok, "");
  if (app.unattended) return;
  if (paired)
    app.console.write("  Đã nối lại với máy chủ, phiên hỗ trợ tiếp tục.\n");
  else if (codeChanged)
    app.console.write(codeBox(msg.Code));
}

namespace {

// The answer to one request: asked unless already paired. A yes pairs only
// while the link and the code it was asked under are still the current ones.
bool pairingAnswer(App& app, const std::stop_token& link) {
  PairingGrant asked;
  bool alreadyPaired;
  bool linkCurrent;
  {
    std::lock_guard lock(app.mu);
    asked = {app.operatorName, app.code, app.resumeToken, {}};
    alreadyPaired = app.paired;
    linkCurrent = link == app.pairingQuestions.get_token();
  }
  if (alreadyPaired) return true;
  // The link went before its request got a task: nobody is left to ask for.
  if (!linkCurrent) return false;
  const std::string& name = asked.operatorName;
  const bool allowed =
      ask(app, promptKind::pair, name + pairTitleSuffix, pairDetail, "", app.timings.pairPrompt, link)
          .allowed;
  bool approved = false;
  {
    std::lock_guard lock(app.mu);
    if (allowed && link == app.pairingQuestions.get_token()) {
      approved = true;
      asked.approvedAt = TimePoint::now();
      app.grant = asked;
      app.paired = true;
      app.pairedAt = asked.approvedAt;
      if (app.status != status::ended) app.status = status::paired;
    } else if (!app.paired) {
      // A no, a lapse or a question taken back leaves nothing to resume.
      app.grant.reset();
    }
  }
  if (approved) {
    beginPlaces(app);
    addActivity(app, pairTool, "Bạn đã cho phép " + name + " toàn quyền hỗ trợ trong phiên này",
                activityStatus::ok, "");
    app.console.write("  Đã kết nối với kỹ thuật viên. Mọi thao tác sẽ hiện trên trang điều khiển.\n");
  } else {
    addActivity(app, pairTool, "Yêu cầu kết nối không được chấp nhận", activityStatus::denied, "");
  }
  return approved;
}

// An answer whose link is gone is lost; the pairing state stands regardless.
void sendPairResponse(RelayConnection& conn, const InMsg& msg, bool approved) {
  try {
    (void)send(conn, pairResponseMessage(msg.ID, approved));
  } catch (...) {
    // Out of memory for one answer: the request goes unanswered, the agent on.
  }
}

}  // namespace

void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg,
                std::stop_token link) {
  bool approved;
  try {
    approved = pairingAnswer(app, link);
  } catch (...) {
    // A fault on the way answers with the state it left behind.
    approved = app.isPaired();
  }
  sendPairResponse(*conn, msg, approved);
}

void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  handlePair(app, conn, msg, pairingLink(app));
}

void answerPairAtOnce(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  sendPairResponse(*conn, msg, app.isPaired());
}

}  // namespace vk
