#include "policy/danger_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vk {

const std::array<RuleText, 33> commandRuleTexts = {{
    {R"re((?i)(^|[\s;&|({])(rm|rmdir|del|erase|rd|ri|remove-item|unlink|shred)(\.exe)?(\s|$))re",
     "Lệnh xóa file hoặc thư mục"},
    {R"re((?i)\b(clear-content|clear-recyclebin|truncate)\b)re",
     "Lệnh xóa nội dung dữ liệu"},
    {R"re((?i)\bfind\b.*\s-(delete|exec)\b)re",
     "Lệnh tìm kèm xóa/thực thi hàng loạt"},
    {R"re((?i)\bgit\s+(clean|reset\s+--hard)\b)re",
     "Lệnh hủy thay đổi trong kho mã"},
    {R"re((?i)\b(format(-volume)?|diskpart|clear-disk|initialize-disk|remove-partition|new-partition|resize-partition|mkfs(\.\w+)?|fdisk|sfdisk|gdisk|parted|wipefs|diskutil\s+(erase|partition|apfs\s+delete|reformat))\b)re",
     "Lệnh thao tác ổ đĩa / phân vùng"},
    {R"re((?i)\bdd\s+.*\b(if|of)=)re",
     "Lệnh ghi thẳng lên thiết bị (dd)"},
    {R"re((?i)\b(bcdedit|bcdboot|bootrec|bootsect|grub-install|update-grub|efibootmgr)\b)re",
     "Lệnh sửa cấu hình khởi động"},
    {R"re((?i)\b(vssadmin\s+delete|wbadmin\s+delete|cipher\s+/w|manage-bde|fsutil\s+.*\bdelete|tmutil\s+delete)\b)re",
     "Lệnh xóa bản sao lưu / mã hóa ổ đĩa"},
    {R"re((?i)\breg(\.exe)?\s+(add|delete|import|restore|load|unload|copy)\b)re",
     "Lệnh sửa Registry"},
    {R"re((?i)\b(set|new|remove|rename|clear)-item(property)?\b.*\b(hklm|hkcu|hkcr|hku|registry::))re",
     "Lệnh sửa Registry"},
    {R"re((?i)\bregedit(\.exe)?\s+/s\b)re",
     "Lệnh nhập file Registry"},
    {R"re((?i)\b(set-mppreference|add-mppreference|remove-mppreference|disablerealtimemonitoring)\b)re",
     "Lệnh thay đổi cấu hình Windows Defender"},
    {R"re((?i)\b(netsh\s+(advfirewall|firewall)|set-netfirewallprofile|(new|remove|set|disable)-netfirewallrule|ufw|iptables|nft|firewall-cmd|pfctl|spctl|csrutil|setenforce)\b)re",
     "Lệnh thay đổi tường lửa / cơ chế bảo vệ"},
    {R"re((?i)\b(wevtutil\s+(cl|clear-log)|clear-eventlog|remove-eventlog|auditpol)\b)re",
     "Lệnh xóa hoặc đổi nhật ký hệ thống"},
    {R"re((?i)\b(takeown|icacls|cacls|set-acl)\b|\bch(mod|own)\s+(-\w*\s+)*-\w*r)re",
     "Lệnh đổi quyền truy cập file hàng loạt"},
    {R"re((?i)\bset-executionpolicy\b)re",
     "Lệnh đổi chính sách chạy script"},
    {R"re((?i)\bnet1?(\.exe)?\s+(user|localgroup|accounts)\b)re",
     "Lệnh quản lý tài khoản người dùng"},
    {R"re((?i)\b(new|remove|set|disable|enable|rename)-localuser\b|\b(add|remove)-localgroupmember\b)re",
     "Lệnh quản lý tài khoản người dùng"},
    {R"re((?i)\b(passwd|chpasswd|useradd|userdel|usermod|adduser|deluser|groupadd|gpasswd|visudo|dscl|sysadminctl)\b)re",
     "Lệnh quản lý tài khoản người dùng"},
    {R"re((?i)\b(cmdkey|vaultcmd|security\s+(find|dump|delete)-\w+)\b)re",
     "Lệnh truy cập kho mật khẩu"},
    {R"re((?i)\b(shutdown|restart-computer|stop-computer|reboot|poweroff|halt|init\s+[06]|systemctl\s+(reboot|poweroff|halt|suspend|hibernate)|logoff)\b)re",
     "Lệnh tắt máy / khởi động lại / đăng xuất"},
    {R"re((?i)\b(msiexec|uninstall-package|uninstall-module|remove-appxpackage|remove-windowsfeature|disable-windowsoptionalfeature|wusa)\b)re",
     "Lệnh cài / gỡ phần mềm hệ thống"},
    {R"re((?i)\b(winget|choco|scoop)\s+(install|uninstall|remove|upgrade)\b)re",
     "Lệnh cài / gỡ phần mềm"},
    {R"re((?i)\b(apt|apt-get|dnf|yum|zypper|pacman|brew|snap|flatpak)\s+(-\w+\s+)*(install|remove|purge|autoremove|uninstall|upgrade|dist-upgrade|-S\w*|-R\w*)\b)re",
     "Lệnh cài / gỡ phần mềm"},
    {R"re((?i)\bwmic\b.*\b(uninstall|delete)\b)re",
     "Lệnh gỡ phần mềm / xóa đối tượng hệ thống"},
    {R"re((?i)\b(schtasks\s+/(create|delete|change)|(register|unregister|set)-scheduledtask|crontab\s+-[re]|launchctl\s+(load|unload|bootstrap|bootout|remove))\b)re",
     "Lệnh tạo / xóa tác vụ tự chạy"},
    {R"re((?i)\bsc(\.exe)?\s+(delete|create|config)\b|\b(new|remove|set)-service\b|\bsystemctl\s+(disable|mask|enable)\b)re",
     "Lệnh thay đổi dịch vụ hệ thống"},
    {R"re((?i)\b(invoke-expression|iex)\b)re",
     "Lệnh thực thi chuỗi (Invoke-Expression)"},
    {R"re((?i)\b(curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b.*\|\s*(sudo\s+)?(sh|bash|zsh|iex|invoke-expression|powershell|pwsh|python\d*)\b)re",
     "Lệnh tải từ mạng rồi chạy ngay"},
    {R"re((?i)-(e|ec|enc|encodedcommand)\s+[A-Za-z0-9+/=]{16,})re",
     "Lệnh PowerShell đã mã hóa (không đọc được nội dung)"},
    {R"re((?i)\bfrombase64string\b|\bbase64\s+(-d|--decode)\b.*\|)re",
     "Lệnh giải mã rồi thực thi"},
    {R"re((?i)\b(certutil\s+.*-urlcache|bitsadmin\s+/transfer|start-bitstransfer|mshta|regsvr32|rundll32)\b)re",
     "Lệnh tải / chạy mã theo cách bất thường"},
    {R"re((?i)\b(netsh\s+(int|interface|winsock)\s+.*\b(reset|set|delete)|disable-netadapter|remove-netipaddress|ifconfig\s+\S+\s+down|ip\s+link\s+set\s+.*\bdown|nmcli\s+.*\b(down|delete)|networksetup\s+-set)\b)re",
     "Lệnh đổi cấu hình mạng (có thể làm mất kết nối)"},
}};

const std::array<RuleText, 11> writePathRuleTexts = {{
    {R"re((?i)^[a-z]:/windows(/|$))re",
     "Ghi vào thư mục hệ thống Windows"},
    {R"re((?i)^[a-z]:/program files( \(x86\))?(/|$))re",
     "Ghi vào thư mục cài đặt phần mềm"},
    {R"re((?i)^[a-z]:/programdata/microsoft(/|$))re",
     "Ghi vào thư mục dữ liệu hệ thống"},
    {R"re((?i)/start menu/programs/startup(/|$))re",
     "Ghi vào thư mục tự khởi động cùng Windows"},
    {R"re((?i)^/(etc|usr|bin|sbin|boot|lib|lib64|opt|var|system|library|private)(/|$))re",
     "Ghi vào thư mục hệ thống"},
    {R"re((?i)/(launchagents|launchdaemons|autostart|systemd)(/|$))re",
     "Ghi vào vị trí tự khởi động"},
    {R"re((?i)/\.ssh(/|$))re",
     "Ghi vào thư mục khóa SSH"},
    {R"re((?i)/\.(bashrc|bash_profile|profile|zshrc|zprofile|zshenv)$)re",
     "Ghi vào file cấu hình shell (tự chạy khi mở terminal)"},
    {R"re((?i)(microsoft\.)?powershell_profile\.ps1$|/profile\.ps1$)re",
     "Ghi vào profile PowerShell (tự chạy khi mở PowerShell)"},
    {R"re((?i)/hosts$)re",
     "Ghi vào file hosts"},
    {R"re((?i)\.(exe|dll|sys|msi|bat|cmd|ps1|vbs|js|scr|lnk|reg|sh|command|plist|service)$)re",
     "Ghi file chương trình / script có thể chạy được"},
}};

// What the customer would not hand over. Tested against read and listed
// paths ("/" separators, lower-cased) and, after the command table, against a
// command spelled the same way, so a `type` or `Copy-Item` of the same file is
// named too. Both systems' and every common browser's folders are in each
// rule: a Windows path cannot be mistaken for a Linux one.
const std::array<RuleText, 7> secretRuleTexts = {{
    {R"re((?i)(google/chrome[^/]*|microsoft/edge[^/]*|bravesoftware/brave-browser[^/]*|coccoc/browser|yandex/yandexbrowser|vivaldi|chromium)/user data(/|$)|opera software/opera[^/]*(/|$)|mozilla/firefox/profiles(/|$)|\.config/(google-chrome[^/]*|chromium|microsoft-edge[^/]*|bravesoftware|opera[^/]*|vivaldi[^/]*|coccoc[^/]*|yandex-browser[^/]*)(/|$)|(\.mozilla|\.librewolf|\.waterfox)/firefox(/|$)|\.mozilla/firefox|\.librewolf(/|$)|snap/(chromium|firefox)/common(/|$)|\.var/app/(com\.google\.chrome|org\.chromium\.chromium|com\.brave\.browser|com\.microsoft\.edge|org\.mozilla\.firefox)(/|$)|/(login data|web data|cookies)(-journal)?(["';|&>)]|$)|/(logins\.json|key[34]\.db|cookies\.sqlite|sessionstore\.jsonlz4))re",
     "Truy cập dữ liệu đăng nhập của trình duyệt (mật khẩu, cookie, phiên đã lưu)"},
    {R"re((?i)\.(kdbx?|1pux|opvault)(/|$)|/(keepass|keepassxc|1password|bitwarden|lastpass|dashlane|enpass|nordpass|roboform|keeper password manager)(/|$)|/\.password-store(/|$))re",
     "Truy cập kho mật khẩu"},
    {R"re((?i)wallet\.dat([\s"';|&>)]|$)|/\.?(bitcoin|electrum|electrum-ltc|litecoin|dogecoin|exodus)(/|$)|ethereum/keystore(/|$)|atomic/local storage(/|$)|monero/wallets(/|$)|/\.bitmonero(/|$)|/ledger live(/|$)|walletwasabi(/|$))re",
     "Truy cập ví tiền điện tử"},
    {R"re((?i)/\.ssh/[^/.\s"']*(id_|_rsa|_dsa|_ecdsa|_ed25519)[^/.\s"']*([\s"';|&>)]|$)|/\.ssh/[^/\s"']*\.(pem|key)([\s"';|&>)]|$)|gnupg/(private-keys-v1\.d|secring\.gpg)(/|$)|\.(ppk|pfx|p12)([\s"';|&>)]|$)|/etc/ssl/private(/|$)|/etc/ssh/ssh_host_[^/\s"']*_key([\s"';|&>)]|$))re",
     "Truy cập khóa bí mật (SSH, GPG, chứng thư số)"},
    {R"re((?i)microsoft/(credentials|protect|vault)(/|$)|microsoft/crypto/(rsa|keys)(/|$)|system32/config/(sam|security)([\s"';|&>)]|$)|/etc/g?shadow-?([\s"';|&>)]|$)|\.local/share/(keyrings|kwalletd)(/|$))re",
     "Truy cập kho mật khẩu và khóa của hệ thống"},
    {R"re((?i)\.(pst|ost)([\s"';|&>)]|$)|microsoft/outlook(/|$)|thunderbird/profiles(/|$)|/\.(thunderbird|mozilla-thunderbird)(/|$)|\.local/share/evolution/mail(/|$)|/windows live mail(/|$))re",
     "Truy cập hộp thư"},
    // Only commands spell these: the system's own ways of handing secrets out.
    {R"re((?i)\b(cmdkey\s+/list|vaultcmd|mimikatz|lazagne|secret-tool\s+lookup)\b|netsh\s+wlan\s+show\s+profiles?\b.*\bkey\s*=\s*clear|reg(\.exe)?\s+save\s+hklm[:/]+(sam|security)\b)re",
     "Truy cập kho mật khẩu và khóa của hệ thống"},
}};

// Tested against the foreground window's program path and title, lower-cased
// and joined by a line break: a screenshot then shows what the reads above
// would read.
const std::array<RuleText, 4> foregroundRuleTexts = {{
    {R"re((?i)\b(keepass(xc)?|1password|bitwarden|lastpass|dashlane|enpass|nordpass|roboform|seahorse|kwalletmanager5?)\b|credential manager|trình quản lý thông tin xác thực|password manager|trình quản lý mật khẩu|chrome://password-manager|edge://wallet|about:logins)re",
     "Chụp màn hình khi kho mật khẩu đang mở"},
    {R"re((?i)\b(electrum|exodus|ledger live|atomic wallet|wasabi wallet|metamask|trust wallet)\b)re",
     "Chụp màn hình khi ví tiền điện tử đang mở"},
    {R"re((?i)\b(outlook|thunderbird|hxoutlook)(\.exe)?\b|\b(gmail|yahoo mail|outlook\.live\.com)\b)re",
     "Chụp màn hình khi hộp thư đang mở"},
    {R"re((?i)\b(mật khẩu|passwords?)\b)re",
     "Chụp màn hình khi trang mật khẩu đang mở"},
}};

const std::array<RuleText, 4> agentCommandRuleTexts = {{
    // The page listens on the loopback interface.
    {R"re((?i)\b(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost)\b|\[(0{0,4}:){2,7}0{0,3}1\])re",
     agentCommandReason.data()},
    // Another process's memory, and Windows' ways of dumping it.
    {R"re((?i)/proc/[^/\s]+/(mem|pagemap|environ)\b|\bprocess_vm_(readv|writev)\b|\b(minidump|comsvcs(\.dll)?)\b)re",
     agentCommandReason.data()},
    {R"re((?i)\b(gdb|lldb|strace|ltrace|gcore|procdump\d*|ptrace|windbg|cdb|ntsd)\b)re",
     agentCommandReason.data()},
    // Its executable, its install folder, its records, the page that sends
    // the browser on (in a folder vkagent-…).
    {R"re((?i)velkaro|vkagent-)re",
     agentCommandReason.data()},
}};

const std::array<RuleText, 3> agentPathRuleTexts = {{
    // Read by the agent itself, these are its own memory and descriptors.
    {R"re((?i)^/proc/(self|thread-self)(/|$))re",
     agentPathReason.data()},
    {R"re((?i)^/proc/[^/]+/(mem|pagemap|environ)$)re",
     agentPathReason.data()},
    {R"re((?i)velkaro|vkagent-)re",
     agentPathReason.data()},
}};

const std::array<RuleText, 1> processWordTexts = {{
    {R"re((?i)\b(kill|pkill|killall|taskkill|tskill|stop-process|debug-process|wait-process|gdb|lldb|strace|ltrace|gcore|procdump\d*|ptrace|renice|prlimit|nsenter|pmap|lsof|kill\(\))\b|/proc/|-pid\b|--pid\b|\s-p\s)re",
     agentCommandReason.data()},
}};

namespace {

RE2::Options ruleOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  // Room for the combined automaton over long commands; the one-by-one
  // search takes over should it still run out.
  options.set_max_mem(64 << 20);
  return options;
}

[[noreturn]] void brokenRule(const char* pattern, const std::string& error) {
  std::fprintf(stderr, "Lỗi luật nguy hiểm %s: %s\n", pattern, error.c_str());
  std::abort();
}

}  // namespace

DangerRules::DangerRules(std::span<const RuleText> rules) : texts_(rules), all_(ruleOptions(), RE2::UNANCHORED) {
  for (const RuleText& rule : rules) {
    auto compiled = std::make_unique<RE2>(rule.pattern, ruleOptions());
    if (!compiled->ok()) brokenRule(rule.pattern, compiled->error());
    each_.push_back(std::move(compiled));
    std::string error;
    if (all_.Add(rule.pattern, &error) < 0) brokenRule(rule.pattern, error);
  }
  if (!all_.Compile()) brokenRule("(tập luật)", "không đủ bộ nhớ");
}

std::optional<std::size_t> DangerRules::firstIndex(std::string_view text) const {
  std::vector<int> matched;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  const re2::StringPiece piece(text.data(), text.size());
  if (all_.Match(piece, &matched, &info))
    return static_cast<std::size_t>(*std::min_element(matched.begin(), matched.end()));
  if (info.kind == RE2::Set::kNoError) return std::nullopt;
  return firstIndexOneByOne(text);
}

std::optional<std::size_t> DangerRules::firstIndexOneByOne(std::string_view text) const {
  const re2::StringPiece piece(text.data(), text.size());
  for (std::size_t i = 0; i < each_.size(); ++i)
    if (RE2::PartialMatch(piece, *each_[i])) return i;
  return std::nullopt;
}

std::string_view DangerRules::firstMatch(std::string_view text) const {
  const std::optional<std::size_t> first = firstIndex(text);
  return first ? texts_[*first].reason : std::string_view();
}

std::string_view DangerRules::firstMatch(std::string_view text, std::string_view other) const {
  const std::optional<std::size_t> first = firstIndex(text);
  const std::optional<std::size_t> second = other == text ? std::nullopt : firstIndex(other);
  if (!first && !second) return {};
  return texts_[std::min(first.value_or(texts_.size()), second.value_or(texts_.size()))].reason;
}

std::string_view DangerRules::firstMatchOneByOne(std::string_view text) const {
  const std::optional<std::size_t> first = firstIndexOneByOne(text);
  return first ? texts_[*first].reason : std::string_view();
}

// Compiled at the first check, not at start: the compiled tables are most of
// an idle agent's heap. The tests compile every table, so a broken pattern
// does not ship.
const DangerRules& commandRules() {
  static const DangerRules rules(commandRuleTexts);
  return rules;
}

const DangerRules& writePathRules() {
  static const DangerRules rules(writePathRuleTexts);
  return rules;
}

const DangerRules& secretRules() {
  static const DangerRules rules(secretRuleTexts);
  return rules;
}

const DangerRules& foregroundRules() {
  static const DangerRules rules(foregroundRuleTexts);
  return rules;
}

const DangerRules& agentCommandRules() {
  static const DangerRules rules(agentCommandRuleTexts);
  return rules;
}

const DangerRules& agentPathRules() {
  static const DangerRules rules(agentPathRuleTexts);
  return rules;
}

const DangerRules& processWords() {
  static const DangerRules rules(processWordTexts);
  return rules;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether the number stands in the text as a number of its own.
bool holdsNumber(std::string_view text, const std::string& number) {
  for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
    const bool startsWord = at == 0 || !isWordChar(text[at - 1]);
    const std::size_t end = at + number.size();
    if (startsWord && (end == text.size() || !isWordChar(text[end]))) return true;
  }
  return false;
}

// "/" separators and ASCII lower case, without a closing separator.
std::string pathSpelling(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A name goes on past the end of the agent's path: /opt/agent-old is not /opt/agent.
bool continuesName(char c) { return isWordChar(c) || c == '-' || c == '.'; }

bool namesAgentPath(std::string_view spelled, const AgentFacts& facts) {
  for (const std::string& path : facts.paths) {
    const std::string own = pathSpelling(path);
    if (own.empty()) continue;
    for (std::size_t at = spelled.find(own); at != std::string_view::npos; at = spelled.find(own, at + 1)) {
      const std::size_t end = at + own.size();
      if (end == spelled.size() || !continuesName(spelled[end])) return true;
    }
  }
  return false;
}

}  // namespace

bool commandReachesAgent(std::string_view command, const AgentFacts& facts) {
  if (!agentCommandRules().firstMatch(command).empty()) return true;
  // The page's port as an address's: host:port.
  if (facts.pagePort != 0) {
    const std::string port = ":" + std::to_string(facts.pagePort);
    for (std::size_t at = command.find(port); at != std::string_view::npos; at = command.find(port, at + 1)) {
      const std::size_t end = at + port.size();
      if (end == command.size() || !isDigit(command[end])) return true;
    }
  }
  if (facts.pid != 0 && holdsNumber(command, std::to_string(facts.pid)) && !processWords().firstMatch(command).empty())
    return true;
  return namesAgentPath(pathSpelling(command), facts);
}

bool pathReachesAgent(std::string_view path, const AgentFacts& facts) {
  if (!agentPathRules().firstMatch(path).empty()) return true;
  if (facts.pid != 0) {
    const std::string own = "/proc/" + std::to_string(facts.pid);
    if (path.starts_with(own) && (path.size() == own.size() || path[own.size()] == '/')) return true;
  }
  return namesAgentPath(path, facts);
}

}  // namespace vk
