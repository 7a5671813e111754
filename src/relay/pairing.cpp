#include "relay/pairing.h"

#include "core/app.h"
#include "core/text.h"
#include "policy/journal.h"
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

}  // namespace

void onWelcome(App& app, const InMsg& msg) {
  bool codeChanged;
  bool paired;
  {
    std::lock_guard lock(app.mu);
    codeChanged = msg.Code != app.code;
    // Consent never rests on the relay's word: an attended run resumes only a
    // pairing its customer approved; a resident copy's customer consented at
    // the install.
    paired = msg.Paired && (app.unattended || app.pairingApproved);
    app.paired = paired;
    if (!paired)
      app.pairedAt = {};
    else if (app.pairedAt.isZero())
      app.pairedAt = TimePoint::now();
    app.code = msg.Code;
    app.resumeToken = msg.ResumeToken;
    if (!msg.Operator.empty()) app.operatorName = msg.Operator;
    if (app.status != status::ended) app.status = paired ? status::paired : status::waiting;
  }
  if (app.unattended) return;
  if (paired)
    app.console.write("  Đã nối lại với máy chủ, phiên hỗ trợ tiếp tục.\n");
  else if (codeChanged)
    app.console.write(codeBox(msg.Code));
}

namespace {

// The answer to one request: asked unless already paired.
bool pairingAnswer(App& app) {
  std::string name;
  bool alreadyPaired;
  {
    std::lock_guard lock(app.mu);
    name = app.operatorName;
    alreadyPaired = app.paired;
  }
  bool approved = true;
  if (!alreadyPaired) {
    approved =
        ask(app, promptKind::pair, name + pairTitleSuffix, pairDetail, "", app.timings.pairPrompt)
            .allowed;
    if (approved) {
      {
        std::lock_guard lock(app.mu);
        app.paired = true;
        app.pairingApproved = true;
        app.pairedAt = TimePoint::now();
        if (app.status != status::ended) app.status = status::paired;
      }
      addActivity(app, pairTool, "Bạn đã cho phép " + name + " toàn quyền hỗ trợ trong phiên này",
                  activityStatus::ok, "");
      app.console.write(
          "  Đã kết nối với kỹ thuật viên. Mọi thao tác sẽ hiện trên trang điều khiển.\n");
    } else {
      addActivity(app, pairTool, "Yêu cầu kết nối không được chấp nhận", activityStatus::denied,
                  "");
    }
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

void handlePair(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  bool approved;
  try {
    approved = pairingAnswer(app);
  } catch (...) {
    // A fault on the way answers with the state it left behind.
    approved = app.isPaired();
  }
  sendPairResponse(*conn, msg, approved);
}

void answerPairAtOnce(App& app, const std::shared_ptr<RelayConnection>& conn, const InMsg& msg) {
  sendPairResponse(*conn, msg, app.isPaired());
}

}  // namespace vk
