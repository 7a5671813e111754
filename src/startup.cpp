#include "startup.h"

#include <string>
#include <thread>

#include "core/app.h"
#include "core/build_settings.h"
#include "core/command_line.h"
#include "core/text.h"
#include "platform/platform.h"
#include "policy/machine_changes.h"
#include "policy/prompts.h"
#include "policy/left_programs.h"
#include "policy/session_record.h"
#include "relay/relay_loop.h"
#include "relay/relay_url.h"
#include "resident/install_dir.h"
#include "resident/installer.h"
#include "resident/machine_identity.h"
#include "tools/path_rules.h"
#include "ui/control_server.h"

namespace vk {

namespace {

constexpr const char* programName = "VelkaroAgent";


// desktopAccount: the account signed in at the desktop when the agent runs
// as another, whose password gave the rights; empty otherwise.
std::string banner(const std::string& url, bool elevated, const std::string& account,
                   const std::string& desktopAccount) {
  std::string rule;
  for (int i = 0; i < 54; ++i) rule += "─";
  std::string text = "\n";
  text += std::string("  VELKARO — Hỗ trợ sửa máy từ xa   (phiên bản ") + build::version + ")\n";
  text += "  " + rule + "\n";
  text += "  Trang điều khiển: " + url + "\n";
  text += elevated ? "  Quyền quản trị:   có\n"
                   : "  Quyền quản trị:   không (một số thao tác sửa hệ thống sẽ bị hạn chế)\n";
  if (!desktopAccount.empty())
    text += "  Lưu ý: agent chạy với tài khoản \"" + account + "\", không phải \"" + desktopAccount +
            "\" đang dùng máy: cài đặt proxy và tác vụ khi đăng nhập là của \"" + account +
            "\"; biên bản phiên lưu vào Documents của \"" + desktopAccount + "\" khi tìm được.\n";
  text += "  Đóng cửa sổ này hoặc nhấn Ctrl+C để ngắt kết nối bất cứ lúc nào.\n";
  text += "  Khi được hỏi xác nhận, bấm trên trang điều khiển hoặc gõ y / n rồi Enter tại đây.\n";
  text += "\n";
  text += "  Đang kết nối tới máy chủ Velkaro…\n";
  return text;
}

// Attended records go to the account's documents, resident ones to a folder
// of the account's own, where only the newest are kept.
std::shared_ptr<SessionRecord> makeRecord(App& app, Platform& platform, const std::string& relay) {
  RecordPlace place;
  if (app.unattended) {
    place.folder = platform.residentRecordsDir(residentDir(platform));
    place.keepNewest = keptUnattendedRecords;
  } else if (Result<std::string> documents = platform.documentsDir()) {
    place.folder = joinPath(platform.pathRules(), documents.value(), "Velkaro");
  } else {
    place.folder = documents.error();
  }
  RecordHead head;
  head.version = build::version;
  head.machine = platform.hostName();
  head.system = platform.osName() + " (" + platform.archName() + ")";
  head.account = platform.accountName();
  const Result<RelayURL> url = parseRelayURL(relay);
  head.relayHost = url ? url->host : relay;
  TimePoint started;
  {
    std::lock_guard lock(app.mu);
    started = app.startedAt;
  }
  return std::make_shared<SessionRecord>(platform, app.console, !app.unattended, std::move(place), std::move(head),
                                         started);
}

}  // namespace

int runAgent(const std::vector<std::string>& args, Platform& platform) {
  const ParsedCommandLine parsed = parseCommandLine(args, build::defaultRelay);
  if (parsed.outcome == ParsedCommandLine::Outcome::help) {
    platform.console().write(usageText(programName, build::defaultRelay));
    return 0;
  }
  if (parsed.outcome == ParsedCommandLine::Outcome::error) {
    platform.writeError("Lỗi dòng lệnh: " + parsed.error + "\n");
    platform.writeError(usageText(programName, build::defaultRelay));
    return 2;
  }
  const Options& opt = parsed.options;
  // Before the page's secret or the enrolment's exists in memory: the
  // technician's commands run as this account.
  platform.closeProcessMemoryToOtherProcesses();

  if (opt.install) return runInstall(platform);
  if (opt.uninstall) return runUninstall(platform);

  if (Status s = checkRelayURL(opt.relay); !s) {
    platform.writeError("Lỗi cấu hình: " + s.error().message + "\n");
    return 2;
  }

  if (!opt.unattended && !opt.noElevate && !opt.elevatedChild && !platform.isElevated() &&
      platform.relaunchElevated(args))
    return 0;

  Console& console = platform.console();
  std::unique_ptr<App> app = newApp(opt.relay, platform, console);

  if (opt.unattended) {
    // The logon task starts this copy in a console window of its own, blank
    // and ending resident mode when closed; its notices are the balloon's.
    platform.leaveOwnConsole();
    const std::string secret = build::enrollSecret;
    if (secret.empty()) {
      platform.writeError("Bản này không có mã đăng ký, không chạy được chế độ thường trú.\n");
      return 2;
    }
    Result<MachineInfo> machine = loadOrCreateMachine(platform, residentDir(platform));
    if (!machine) {
      platform.writeError("Không đọc được danh tính máy: " + machine.error().message + "\n");
      return 1;
    }
    app->unattended = true;
    app->enrollSecret = secret;
    app->machineID = machine->ID;
    app->machineName = machine->Name;
  }

  if (!opt.noRecord) app->record = makeRecord(*app, platform, opt.relay);

  // From here on the terminate signals end the session, not the process. Held
  // before the control page starts, since its threads inherit the mask.
  platform.holdTerminateSignals();

  Result<std::string> url = startUI(*app);
  if (!url) {
    platform.writeError("Không mở được trang điều khiển: " + url.error().message + "\n");
    return 1;
  }

  if (!app->unattended) {
    // Each link opens the page once: the one on the console for a customer
    // who opens it by hand, the browser's own a moment after it is sent.
    console.write(banner(app->pageLink(app->timings.consoleLinkLifetime), platform.isElevated(),
                         platform.accountName(), platform.otherDesktopAccount()));
    if (!opt.noBrowser) platform.openBrowser(app->pageLink(app->timings.browserLinkLifetime));
    // Blocked on standard input until it ends; the process exit ends it.
    std::thread([&app = *app, &input = platform.consoleInput()] { readConsole(app, input); }).detach();
  }

  std::thread relay([&app = *app] { runRelay(app); });
  std::thread limits([&app = *app] { app.watchLimits(); });

  platform.onFirstTerminateSignal([&app = *app] { app.shutdown(reason::customerDisconnected); });
  app->done().wait();
  recordSessionEnd(*app);
  relay.join();
  limits.join();
  // What the calls left and what the session changed: the end screen shows
  // both, and the record's end holds them. The places are read first, so the
  // end screen has them while the customer chooses; not when the system ends
  // the process within seconds, which the record needs.
  if (!platform.endIsTimed()) readPlacesAtEnd(*app);
  EndFindings found;
  fillMachineChanges(*app, found);
  settleLeftPrograms(*app, found);
  if (app->record) app->record->endFound(std::move(found));

  // Calls that the end cut short are killed; their output drains, and they
  // are recorded before the record closes. A closed window, a logoff or a
  // shutdown holds the process only until the record is closed, and only so
  // long: the record goes first, within that time.
  std::string recordPath;
  if (app->record) {
    const RecordCloseWaits waits = recordCloseWaits(app->timings, platform.endIsTimed());
    app->record->close(waits.disk, waits.calls);
    recordPath = app->record->path();
  }
  platform.sessionEndWritten();
  if (!app->unattended) {
    std::this_thread::sleep_for(app->timings.goodbyePause);
    console.write("\n  Đã ngắt kết nối. Cảm ơn bạn đã dùng dịch vụ Velkaro.\n");
    if (!recordPath.empty()) console.write("  Biên bản phiên đã lưu tại: " + visibleControls(recordPath) + "\n");
  }
  // The console reader may still be blocked on input; the process end stops
  // it, and runs no destructor: what they would remove goes now.
  platform.removeBrowserFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace vk
