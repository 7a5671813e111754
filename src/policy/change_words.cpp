#include "policy/change_words.h"

#include "core/text.h"

namespace vk {

namespace {

struct Words {
  const char* added;
  const char* removed;
  const char* changed;
};

Words wordsOf(PlaceKind kind) {
  switch (kind) {
    case PlaceKind::autostart:
      return {"Thêm chương trình tự chạy khi đăng nhập", "Bỏ chương trình tự chạy khi đăng nhập",
              "Đổi chương trình tự chạy khi đăng nhập"};
    case PlaceKind::scheduledTask:
      return {"Thêm tác vụ chạy theo lịch", "Xóa tác vụ chạy theo lịch", "Đổi tác vụ chạy theo lịch"};
    case PlaceKind::service:
      return {"Thêm dịch vụ chạy cùng máy", "Xóa dịch vụ chạy cùng máy", "Đổi dịch vụ chạy cùng máy"};
    case PlaceKind::program:
      return {"Cài chương trình", "Gỡ chương trình", "Đổi phiên bản chương trình"};
    case PlaceKind::administrator:
      return {"Thêm tài khoản quản trị", "Bỏ quyền quản trị của tài khoản", "Đổi quyền quản trị"};
    case PlaceKind::account:
      return {"Thêm tài khoản", "Xóa tài khoản", "Đổi tài khoản"};
    case PlaceKind::sshKey:
      return {"Thêm khóa SSH được đăng nhập vào máy", "Xóa khóa SSH được đăng nhập vào máy",
              "Đổi khóa SSH được đăng nhập vào máy"};
    case PlaceKind::shellStart:
      return {"Thêm file chạy khi mở cửa sổ lệnh", "Xóa file chạy khi mở cửa sổ lệnh",
              "Sửa file chạy khi mở cửa sổ lệnh"};
    case PlaceKind::hostsLine:
      return {"Thêm dòng vào file hosts", "Xóa dòng khỏi file hosts", "Đổi dòng trong file hosts"};
    case PlaceKind::proxy:
      return {"Đặt máy chủ proxy", "Bỏ máy chủ proxy", "Đổi máy chủ proxy"};
    case PlaceKind::certificate:
      return {"Thêm chứng chỉ gốc được tin cậy", "Xóa chứng chỉ gốc được tin cậy", "Đổi chứng chỉ gốc được tin cậy"};
    case PlaceKind::defender:
      return {"Thêm thiết lập Windows Defender", "Bỏ thiết lập Windows Defender", "Đổi thiết lập Windows Defender"};
    case PlaceKind::firewall:
      return {"Thêm thiết lập tường lửa", "Bỏ thiết lập tường lửa", "Đổi thiết lập tường lửa"};
  }
  return {"Thêm", "Xóa", "Đổi"};
}

// The name, and the facts where they say more than the name.
std::string shown(const PlaceItem& item) {
  if (item.facts.empty() || item.facts == item.name) return item.name;
  return item.name + " — " + item.facts;
}

}  // namespace

std::string changeWords(const PlaceChange& change) {
  const Words words = wordsOf(change.kind);
  std::string line;
  switch (change.how) {
    case ChangeHow::added:
      line = std::string(words.added) + ": " + shown(*change.after);
      break;
    case ChangeHow::removed:
      line = std::string(words.removed) + ": " + shown(*change.before);
      break;
    case ChangeHow::changed:
      line = std::string(words.changed) + ": " + change.after->name;
      if (change.before->facts != change.after->facts)
        line += " — " + change.before->facts + " → " + change.after->facts;
      break;
  }
  return cutCodePoints(line, changeWordsLimit);
}

}  // namespace vk
