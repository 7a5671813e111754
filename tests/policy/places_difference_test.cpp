// The difference between two readings of the machine's places: what it
// lists, which call it names, and the customer's words for it.
#include "policy/places_difference.h"

#include <gtest/gtest.h>

#include "policy/change_words.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

PlaceItem item(PlaceKind kind, std::string name, std::string facts, std::string file = "",
               std::optional<Clock::time_point> at = std::nullopt) {
  PlaceItem i;
  i.kind = kind;
  i.name = std::move(name);
  i.facts = std::move(facts);
  i.digest = placeDigest(i.facts);
  i.file = std::move(file);
  i.writtenAt = at;
  return i;
}

PlacesSnapshot snapshot(std::vector<PlaceItem> items, std::vector<PlaceKind> unfinished = {}) {
  PlacesSnapshot s;
  s.items = std::move(items);
  s.unfinished = std::move(unfinished);
  return s;
}

std::string listed(const std::vector<PlaceChange>& changes) {
  std::string out;
  for (const PlaceChange& c : changes) {
    out += c.how == ChangeHow::added ? "+" : c.how == ChangeHow::removed ? "-" : "~";
    out += (c.after ? c.after : c.before)->name;
    if (!c.call.empty()) out += "@" + c.call;
    out += ";";
  }
  return out;
}

TEST(PlacesDifference, AddedRemovedAndChangedItemsByKindAndName) {
  const PlaceItem cron = item(PlaceKind::scheduledTask, "cron.d/x: * * * * * a", "* * * * * a");
  const PlaceItem unit = item(PlaceKind::service, "a.service", "/bin/a");
  const PlaceItem unitEdited = item(PlaceKind::service, "a.service", "/bin/evil");
  const PlaceItem admin = item(PlaceKind::administrator, "sudo: ana", "ana trong nhóm sudo");
  // The same name under another kind is another item.
  const PlaceItem account = item(PlaceKind::account, "sudo: ana", "uid 1000");
  const PlaceItem own = item(PlaceKind::shellStart, "~/.bashrc", "3 dòng", "/home/ana/.bashrc");
  const PlaceItem ownEdited = item(PlaceKind::shellStart, "~/.bashrc", "4 dòng", "/home/ana/.bashrc");
  const struct {
    const char* name;
    PlacesSnapshot before, after;
    std::vector<std::string> ownFiles;
    std::string expected;
  } cases[] = {
      {"nothing at all", snapshot({}), snapshot({}), {}, ""},
      {"the same items in another order", snapshot({cron, unit, admin}), snapshot({admin, cron, unit}), {}, ""},
      {"one added", snapshot({unit}), snapshot({unit, cron}), {}, "+cron.d/x: * * * * * a;"},
      {"one removed", snapshot({unit, cron}), snapshot({unit}), {}, "-cron.d/x: * * * * * a;"},
      {"one changed", snapshot({unit}), snapshot({unitEdited}), {}, "~a.service;"},
      {"by kind, then name", snapshot({unit, admin}), snapshot({cron, unitEdited, account}), {},
       "+cron.d/x: * * * * * a;~a.service;-sudo: ana;+sudo: ana;"},
      {"a kind cut short at the end is not compared", snapshot({unit, cron}),
       snapshot({cron}, {PlaceKind::service}), {}, ""},
      {"nor one cut short at the pairing", snapshot({cron}, {PlaceKind::service}), snapshot({cron, unit}), {}, ""},
      {"the other kinds still are", snapshot({cron}, {PlaceKind::service}), snapshot({unit}), {},
       "-cron.d/x: * * * * * a;"},
      {"the agent's own file is never a change", snapshot({own}), snapshot({ownEdited}), {"/home/ana/.bashrc"}, ""},
      {"another's is", snapshot({own}), snapshot({ownEdited}), {"/home/ana/.profile"}, "~~/.bashrc;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed(placesDifference(c.before, c.after, c.ownFiles)), c.expected) << c.name;
}

TEST(PlacesDifference, EachChangeIsMarkedWithTheCallThatMadeIt) {
  const std::vector<CallRun> calls = {
      {"first", t0 + 10s, t0 + 12s, ""},
      {"soon after", t0 + 12s + 10ms, t0 + 13s, ""},
      {"write", t0 + 20s, t0 + 20s + 50ms, "/etc/hosts"},
      {"long", t0 + 30s, t0 + 90s, ""},
      {"inside long", t0 + 40s, t0 + 41s, ""},
  };
  const auto one = [](PlaceItem after) { return std::make_pair(snapshot({}), snapshot({std::move(after)})); };
  const struct {
    const char* name;
    std::pair<PlacesSnapshot, PlacesSnapshot> readings;
    std::string expected;
  } cases[] = {
      {"written during a call", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 11s)), "+h@first;"},
      {"at a call's very start, the clock's grain aside", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 10s - 5ms)),
       "+h@first;"},
      {"at a call's end, as the next one begins", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 12s)),
       "+h@first;"},
      {"a little before the next one's start", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 12s + 8ms)),
       "+h@soon after;"},
      {"a stamp never runs ahead of its write: just past a call's end, nobody's",
       one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 13s + 5ms)), "+h;"},
      {"between calls: nobody's", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 15s)), "+h;"},
      {"before the first call", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0)), "+h;"},
      {"the innermost of two running calls", one(item(PlaceKind::hostsLine, "h", "h", "/x", t0 + 40s + 500ms)),
       "+h@inside long;"},
      {"no time: the write_file call to its file", one(item(PlaceKind::hostsLine, "h", "h", "/etc/hosts")),
       "+h@write;"},
      {"a time outside every call, yet its file was written by one",
       one(item(PlaceKind::hostsLine, "h", "h", "/etc/hosts", t0 + 100s)), "+h@write;"},
      {"removed: the time of its file as the end read it",
       std::make_pair(snapshot({item(PlaceKind::sshKey, "k1", "k1", "/keys", t0), item(PlaceKind::sshKey, "k2", "k2", "/keys", t0)}),
                      snapshot({item(PlaceKind::sshKey, "k1", "k1", "/keys", t0 + 50s)})),
       "-k2@long;"},
      {"removed with its file: nobody's",
       std::make_pair(snapshot({item(PlaceKind::sshKey, "k2", "k2", "/keys", t0)}), snapshot({})), "-k2;"},
  };
  for (const auto& c : cases) {
    std::vector<PlaceChange> changes = placesDifference(c.readings.first, c.readings.second);
    markCalls(changes, c.readings.second, calls, 20ms);
    EXPECT_EQ(listed(changes), c.expected) << c.name;
  }
}

TEST(PlacesDifference, TheCustomersWordsForEachKindAndHow) {
  const auto added = [](PlaceKind kind, std::string name, std::string facts) {
    PlaceChange c;
    c.how = ChangeHow::added;
    c.kind = kind;
    c.after = item(kind, std::move(name), std::move(facts));
    return c;
  };
  const auto removed = [](PlaceKind kind, std::string name, std::string facts) {
    PlaceChange c;
    c.how = ChangeHow::removed;
    c.kind = kind;
    c.before = item(kind, std::move(name), std::move(facts));
    return c;
  };
  const auto changed = [](PlaceKind kind, std::string name, std::string was, std::string is) {
    PlaceChange c;
    c.how = ChangeHow::changed;
    c.kind = kind;
    c.before = item(kind, name, std::move(was));
    c.after = item(kind, std::move(name), std::move(is));
    return c;
  };
  const struct {
    PlaceChange change;
    std::string words;
  } cases[] = {
      {added(PlaceKind::service, "tài khoản: notes.service", "/home/ana/bin/notes"),
       "Thêm dịch vụ chạy cùng máy: tài khoản: notes.service — /home/ana/bin/notes"},
      {removed(PlaceKind::service, "a.service", "/bin/a"), "Xóa dịch vụ chạy cùng máy: a.service — /bin/a"},
      {changed(PlaceKind::service, "a.service", "/bin/a", "/bin/a (bật cùng multi-user.target)"),
       "Đổi dịch vụ chạy cùng máy: a.service — /bin/a → /bin/a (bật cùng multi-user.target)"},
      {added(PlaceKind::administrator, "sudo: binh", "binh trong nhóm sudo"),
       "Thêm tài khoản quản trị: sudo: binh — binh trong nhóm sudo"},
      {removed(PlaceKind::administrator, "sudo: binh", "binh trong nhóm sudo"),
       "Bỏ quyền quản trị của tài khoản: sudo: binh — binh trong nhóm sudo"},
      {added(PlaceKind::program, "vlc", "3.0.20-1 (amd64)"), "Cài chương trình: vlc — 3.0.20-1 (amd64)"},
      {removed(PlaceKind::program, "vlc", "3.0.20-1 (amd64)"), "Gỡ chương trình: vlc — 3.0.20-1 (amd64)"},
      {changed(PlaceKind::program, "vlc", "3.0.20-1 (amd64)", "3.0.21-1 (amd64)"),
       "Đổi phiên bản chương trình: vlc — 3.0.20-1 (amd64) → 3.0.21-1 (amd64)"},
      {added(PlaceKind::proxy, "/etc/environment: http_proxy", "http_proxy = http://p:3128"),
       "Đặt máy chủ proxy: /etc/environment: http_proxy — http_proxy = http://p:3128"},
      {changed(PlaceKind::proxy, "/etc/environment: http_proxy", "http_proxy = http://p:3128", "http_proxy = http://q:80"),
       "Đổi máy chủ proxy: /etc/environment: http_proxy — http_proxy = http://p:3128 → http_proxy = http://q:80"},
      {removed(PlaceKind::proxy, "/etc/environment: http_proxy", "http_proxy = http://p:3128"),
       "Bỏ máy chủ proxy: /etc/environment: http_proxy — http_proxy = http://p:3128"},
      // Where the facts are the name, they are said once.
      {added(PlaceKind::hostsLine, "1.2.3.4 bank.vn", "1.2.3.4 bank.vn"), "Thêm dòng vào file hosts: 1.2.3.4 bank.vn"},
      {removed(PlaceKind::hostsLine, "1.2.3.4 bank.vn", "1.2.3.4 bank.vn"), "Xóa dòng khỏi file hosts: 1.2.3.4 bank.vn"},
      {added(PlaceKind::scheduledTask, "crontab ana: @reboot /tmp/x", "@reboot /tmp/x"),
       "Thêm tác vụ chạy theo lịch: crontab ana: @reboot /tmp/x — @reboot /tmp/x"},
      {added(PlaceKind::autostart, "~/.config/autostart/x.desktop", "/tmp/x"),
       "Thêm chương trình tự chạy khi đăng nhập: ~/.config/autostart/x.desktop — /tmp/x"},
      {added(PlaceKind::sshKey, "ssh-ed25519 eve 1a2b3c4d", "ssh-ed25519 eve 1a2b3c4d"),
       "Thêm khóa SSH được đăng nhập vào máy: ssh-ed25519 eve 1a2b3c4d"},
      // A changed item whose facts read the same says only its name.
      {changed(PlaceKind::shellStart, "~/.bashrc", "3 dòng", "3 dòng"), "Sửa file chạy khi mở cửa sổ lệnh: ~/.bashrc"},
      {added(PlaceKind::account, "eve", "uid 1002"), "Thêm tài khoản: eve — uid 1002"},
      {added(PlaceKind::certificate, "Evil Root CA", "Evil Root CA"), "Thêm chứng chỉ gốc được tin cậy: Evil Root CA"},
      {added(PlaceKind::defender, "Exclusion: C:\\x", "C:\\x"), "Thêm thiết lập Windows Defender: Exclusion: C:\\x — C:\\x"},
      {changed(PlaceKind::firewall, "Public", "bật", "tắt"), "Đổi thiết lập tường lửa: Public — bật → tắt"},
  };
  for (const auto& c : cases) EXPECT_EQ(changeWords(c.change), c.words);
  // A long line is cut as the customer's texts are.
  const std::string words = changeWords(added(PlaceKind::hostsLine, std::string(1000, 'a'), std::string(1000, 'a')));
  EXPECT_TRUE(words.ends_with("…"));
}

}  // namespace
}  // namespace vk
