// What holds secrets, named from the path or the command alone: the same
// answer on every system.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "policy/danger_rules.h"

namespace vk {
namespace {

const std::string browser = "Truy cập dữ liệu đăng nhập của trình duyệt (mật khẩu, cookie, phiên đã lưu)";
const std::string vault = "Truy cập kho mật khẩu";
const std::string wallet = "Truy cập ví tiền điện tử";
const std::string keys = "Truy cập khóa bí mật (SSH, GPG, chứng thư số)";
const std::string system = "Truy cập kho mật khẩu và khóa của hệ thống";
const std::string mail = "Truy cập hộp thư";

// As the rules see paths and commands: "/" separators, lower case.
std::string spelled(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return toLowerUnicode(text);
}

TEST(SecretReads, PathsPerSystemAndBrowser) {
  const struct {
    const char* path;
    const std::string& reason;
  } cases[] = {
      // Windows browsers.
      {"C:\\Users\\kh\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Login Data", browser},
      {"C:\\Users\\kh\\AppData\\Local\\Google\\Chrome Beta\\User Data", browser},
      {"C:\\Users\\kh\\AppData\\Local\\Microsoft\\Edge\\User Data\\Profile 1\\Network\\Cookies", browser},
      {"C:\\Users\\kh\\AppData\\Local\\BraveSoftware\\Brave-Browser\\User Data\\Default", browser},
      {"C:\\Users\\kh\\AppData\\Local\\CocCoc\\Browser\\User Data\\Default\\Web Data", browser},
      {"C:\\Users\\kh\\AppData\\Roaming\\Opera Software\\Opera Stable\\Login Data", browser},
      {"C:\\Users\\kh\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\ab12.default\\logins.json", browser},
      {"C:\\Users\\kh\\AppData\\Local\\Vivaldi\\User Data", browser},
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", ""},
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", ""},
      // Linux browsers.
      {"/home/kh/.config/google-chrome/Default/Cookies", browser},
      {"/home/kh/.config/chromium", browser},
      {"/home/kh/.config/BraveSoftware/Brave-Browser/Default/Login Data", browser},
      {"/home/kh/.config/microsoft-edge/Default", browser},
      {"/home/kh/.mozilla/firefox/x1.default-release/key4.db", browser},
      {"/home/kh/snap/firefox/common/.mozilla/firefox", browser},
      {"/home/kh/.var/app/org.mozilla.firefox/.mozilla", browser},
      {"/usr/lib/chromium/chromium", ""},
      {"/home/kh/.config/chromium-notes.txt", ""},
      {"/home/kh/Documents/cookies recipe.txt", ""},
      // Password managers.
      {"D:\\Backup\\Passwords.kdbx", vault},
      {"C:\\Users\\kh\\AppData\\Roaming\\Bitwarden\\data.json", vault},
      {"C:\\Users\\kh\\AppData\\Local\\1Password", vault},
      {"/home/kh/.config/keepassxc/keepassxc.ini", vault},
      {"/home/kh/.password-store/mail.gpg", vault},
      {"/home/kh/Documents/kdbx-notes.txt", ""},
      // Wallets.
      {"C:\\Users\\kh\\AppData\\Roaming\\Bitcoin\\wallet.dat", wallet},
      {"C:\\Users\\kh\\AppData\\Roaming\\Electrum\\wallets\\default_wallet", wallet},
      {"C:\\Users\\kh\\AppData\\Roaming\\Exodus", wallet},
      {"C:\\Users\\kh\\AppData\\Roaming\\atomic\\Local Storage\\leveldb", wallet},
      {"/home/kh/.electrum/wallets", wallet},
      {"/home/kh/.ethereum/keystore/UTC--2024", wallet},
      {"/home/kh/.bitmonero", wallet},
      {"/home/kh/Pictures/bitcoin.png", ""},
      // Keys.
      {"/home/kh/.ssh/id_ed25519", keys},
      {"/home/kh/.ssh/github_rsa", keys},
      {"C:\\Users\\kh\\.ssh\\id_rsa", keys},
      {"/home/kh/.ssh/deploy.pem", keys},
      {"/home/kh/.ssh/id_ed25519.pub", ""},
      {"/home/kh/.ssh/known_hosts", ""},
      {"/home/kh/.ssh/authorized_keys", ""},
      {"/home/kh/.gnupg/private-keys-v1.d/AB12.key", keys},
      {"/home/kh/.gnupg/pubring.kbx", ""},
      {"C:\\Users\\kh\\AppData\\Roaming\\gnupg\\private-keys-v1.d", keys},
      {"C:\\Users\\kh\\Desktop\\server.ppk", keys},
      {"C:\\Users\\kh\\Documents\\chu-ky-so.pfx", keys},
      {"/etc/ssl/private/ssl-cert-snakeoil.key", keys},
      {"/etc/ssh/ssh_host_ed25519_key", keys},
      {"/etc/ssh/ssh_host_ed25519_key.pub", ""},
      // The systems' own stores.
      {"C:\\Users\\kh\\AppData\\Roaming\\Microsoft\\Credentials", system},
      {"C:\\Users\\kh\\AppData\\Local\\Microsoft\\Vault\\4BF4C442", system},
      {"C:\\Users\\kh\\AppData\\Roaming\\Microsoft\\Protect\\S-1-5-21-1", system},
      {"C:\\Windows\\System32\\config\\SAM", system},
      {"C:\\Windows\\System32\\config\\SYSTEM.LOG", ""},
      {"/etc/shadow", system},
      {"/etc/shadow-", system},
      {"/etc/passwd", ""},
      {"/home/kh/.local/share/keyrings/login.keyring", system},
      // Mail.
      {"C:\\Users\\kh\\Documents\\Outlook Files\\kh@example.com.pst", mail},
      {"C:\\Users\\kh\\AppData\\Local\\Microsoft\\Outlook\\kh.ost", mail},
      {"C:\\Users\\kh\\AppData\\Roaming\\Thunderbird\\Profiles\\x.default", mail},
      {"/home/kh/.thunderbird/x.default/ImapMail", mail},
      {"/home/kh/Documents/outlook-guide.pdf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secretRules().firstMatch(spelled(c.path)), c.reason) << c.path;
}

// A command reading the same files is named as the read would be; the
// system's own ways of handing secrets out are named from the command alone.
TEST(SecretReads, Commands) {
  const struct {
    const char* command;
    const std::string& reason;
  } cases[] = {
      {"Copy-Item \"$env:LOCALAPPDATA\\Google\\Chrome\\User Data\\Default\\Login Data\" $env:TEMP\\x", browser},
      {"type %APPDATA%\\Mozilla\\Firefox\\Profiles\\x\\logins.json", browser},
      {"cat ~/.ssh/id_rsa", keys},
      {"sqlite3 ~/.config/google-chrome/Default/Cookies .dump", browser},
      {"cmdkey /list", system},
      {"netsh wlan show profile name=\"Nha Rieng\" key=clear", system},
      {"netsh wlan show profiles", ""},
      {"reg save HKLM\\SAM C:\\x\\sam", system},
      {"secret-tool lookup service mail", system},
      {"ls ~/.ssh", ""},
      {"Get-ChildItem $env:USERPROFILE\\Documents", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secretRules().firstMatch(spelled(c.command)), c.reason) << c.command;
}

TEST(SecretReads, ForegroundWindows) {
  const struct {
    const char* programAndTitle;
    const char* reason;
  } cases[] = {
      {"c:\\program files\\keepassxc\\keepassxc.exe\nmật khẩu.kdbx - keepassxc", "Chụp màn hình khi kho mật khẩu đang mở"},
      {"/usr/bin/seahorse\nmật khẩu và khóa", "Chụp màn hình khi kho mật khẩu đang mở"},
      {"c:\\windows\\explorer.exe\ncredential manager", "Chụp màn hình khi kho mật khẩu đang mở"},
      {"c:\\program files\\google\\chrome\\application\\chrome.exe\ngoogle password manager - google chrome",
       "Chụp màn hình khi kho mật khẩu đang mở"},
      {"c:\\users\\kh\\appdata\\local\\programs\\exodus\\exodus.exe\nexodus", "Chụp màn hình khi ví tiền điện tử đang mở"},
      {"c:\\program files\\microsoft office\\root\\office16\\outlook.exe\nhộp thư đến - outlook",
       "Chụp màn hình khi hộp thư đang mở"},
      {"/usr/lib/firefox/firefox\nđổi mật khẩu - mozilla firefox", "Chụp màn hình khi trang mật khẩu đang mở"},
      {"c:\\windows\\system32\\cmd.exe\nc:\\windows\\system32\\cmd.exe", ""},
      {"/usr/bin/gnome-terminal\nkh@may: ~", ""},
      {"c:\\program files\\google\\chrome\\application\\chrome.exe\npassport renewal - google chrome", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foregroundRules().firstMatch(c.programAndTitle), c.reason) << c.programAndTitle;
}

TEST(SecretReads, TablesCompile) {
  for (const RuleText& rule : secretRuleTexts) EXPECT_TRUE(std::string_view(rule.pattern).starts_with("(?i)"));
  for (const RuleText& rule : foregroundRuleTexts) EXPECT_TRUE(std::string_view(rule.pattern).starts_with("(?i)"));
  EXPECT_EQ(secretRules().firstMatch(""), "");
  EXPECT_EQ(foregroundRules().firstMatch(""), "");
}

}  // namespace
}  // namespace vk
