#include "resident/support_notice.h"

#include <mutex>
#include <optional>

#include "core/app.h"
#include "platform/platform.h"

namespace vk {

std::string supportNoticeText(const std::string& operatorName) {
  return operatorName +
         " đang kết nối để hỗ trợ máy của bạn. Mở cửa sổ Velkaro Agent để xem hoặc ngắt.";
}

std::string changesNoticeText(std::size_t added) {
  return "Phiên hỗ trợ đã kết thúc và đã thêm " + std::to_string(added) +
         " mục vào máy của bạn (dịch vụ, tác vụ, chương trình, tài khoản…). Biên bản phiên ghi rõ từng mục.";
}

void maybeChangesNotice(App& app, std::size_t added) {
  if (!app.unattended || added == 0) return;
  if (app.platform.getEnv("VK_NO_NOTICE") == std::optional<std::string>("1")) return;
  app.platform.showDesktopNotice(changesNoticeText(added));
}

void maybeSupportNotice(App& app) {
  if (!app.unattended) return;
  if (app.platform.getEnv("VK_NO_NOTICE") == std::optional<std::string>("1")) return;

  bool afterQuietSpell;
  std::string operatorName;
  {
    std::lock_guard lock(app.mu);
    const TimePoint now = TimePoint::now();
    afterQuietSpell =
        app.lastNotice.isZero() || now.mono - app.lastNotice.mono > app.timings.noticeQuietSpell;
    // Every call counts as activity, so steady work never re-announces itself.
    app.lastNotice = now;
    operatorName = app.operatorName;
  }

  std::call_once(app.browserOnce, [&] {
    if (app.pageLink) app.platform.openBrowser(app.pageLink(app.timings.browserLinkLifetime));
  });
  if (afterQuietSpell) app.platform.showDesktopNotice(supportNoticeText(operatorName));
}

}  // namespace vk
