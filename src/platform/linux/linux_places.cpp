// The places a session may change, read for the comparison at its end: from
// the files that hold them, with the agent's own rights, never through a
// service (systemd's bus, dconf) that could hang or answer for another root.
#include "platform/linux/linux_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "core/text.h"
#include "platform/linux/linux_place_reading.h"
#include "platform/linux/linux_platform.h"

namespace vk {

namespace {

using namespace place_reading;

// --- The account's SSH keys -----------------------------------------------------

// A key line is "[options] type base64 [comment]"; the key itself names it.
void readAuthorizedKeys(Reading& r) {
  for (const char* name : {".ssh/authorized_keys", ".ssh/authorized_keys2"}) {
    const std::string path = r.home(name);
    const FileRead read = r.file(path, r.limits().lineFileBytes, "ssh keys");
    for (std::string_view raw : linesOf(read.bytes)) {
      if (isCommentOrBlank(raw)) continue;
      const std::string line = squeezed(raw);
      // The key's type starts "ssh-", "ecdsa-" or "sk-"; what stands before it is options.
      std::size_t typeAt = std::string::npos;
      for (const char* type : {"ssh-", "ecdsa-", "sk-"}) {
        for (std::size_t at = line.find(type); at != std::string::npos; at = line.find(type, at + 1))
          if (at == 0 || line[at - 1] == ' ') {
            typeAt = std::min(typeAt, at);
            break;
          }
      }
      std::string_view rest = std::string_view(line).substr(typeAt == std::string::npos ? 0 : typeAt);
      const std::size_t typeEnd = rest.find(' ');
      const std::string_view type = rest.substr(0, typeEnd);
      std::string_view blob = typeEnd == std::string_view::npos ? std::string_view() : rest.substr(typeEnd + 1);
      const std::size_t blobEnd = blob.find(' ');
      const std::string_view comment = blobEnd == std::string_view::npos ? std::string_view() : blob.substr(blobEnd + 1);
      blob = blob.substr(0, blobEnd);
      std::string shown = std::string(type) + " " + (comment.empty() ? "(không tên)" : std::string(comment));
      shown += " " + hex16(placeDigest(blob)).substr(0, 8);
      const std::string options = typeAt == std::string::npos || typeAt == 0 ? "" : line.substr(0, typeAt - 1);
      r.add(PlaceKind::sshKey, shown, options.empty() ? shown : shown + " với " + options, line, read.writtenAt, path);
    }
  }
}

// --- Cron tables ----------------------------------------------------------------

void cronLines(Reading& r, const std::string& path, const FileRead& read, const std::string& shownAs) {
  for (std::string_view raw : linesOf(read.bytes)) {
    if (isCommentOrBlank(raw)) continue;
    const std::string line = squeezed(raw);
    r.add(PlaceKind::scheduledTask, shownAs + ": " + line, line, line, read.writtenAt, path);
  }
}

void readCron(Reading& r) {
  const std::string crontab = r.sys("/etc/crontab");
  cronLines(r, crontab, r.file(crontab, r.limits().lineFileBytes, "cron table"), "/etc/crontab");
  const std::string cronD = r.sys("/etc/cron.d");
  for (const DirEntry& e : r.dir(cronD, "cron folder").entries) {
    if (!r.going()) return;
    const std::string path = cronD + "/" + e.name;
    cronLines(r, path, r.file(path, r.limits().lineFileBytes, "cron table"), "/etc/cron.d/" + e.name);
  }
  // Scripts that cron runs by period: one item each, by its content.
  for (const char* period : {"hourly", "daily", "weekly", "monthly"}) {
    const std::string folder = r.sys("/etc/cron." + std::string(period));
    for (const DirEntry& e : r.dir(folder, "cron folder").entries) {
      if (!r.going()) return;
      const std::string path = folder + "/" + e.name;
      const FileRead read = r.file(path, r.limits().lineFileBytes, "cron script");
      if (!read.error.empty()) continue;
      r.add(PlaceKind::scheduledTask, "/etc/cron." + std::string(period) + "/" + e.name,
            std::string("chạy mỗi ") +
                (period == std::string_view("hourly")   ? "giờ"
                 : period == std::string_view("daily")  ? "ngày"
                 : period == std::string_view("weekly") ? "tuần"
                                                        : "tháng"),
            read.bytes, read.writtenAt, path);
    }
  }
  // The account's own table: Debian's spool, then the one of other systems.
  // The spool folder is closed to the account on Debian; crontab reads it
  // with a set-group-id of its own, which the agent does not borrow.
  if (r.roots().account.empty()) return;
  for (const char* spool : {"/var/spool/cron/crontabs/", "/var/spool/cron/"}) {
    const std::string path = r.sys(spool + r.roots().account);
    const FileRead read = readPlaceFile(path, r.limits().lineFileBytes);
    if (read.exists && read.error.empty()) {
      cronLines(r, path, read, "crontab " + r.roots().account);
      return;
    }
    if (read.exists && read.error != "is a folder") {
      r.unreadable("cron table of " + r.roots().account + " " + path + " (" + read.error + ")");
      return;
    }
  }
  const std::string spoolDir = r.sys("/var/spool/cron/crontabs");
  if (::access(spoolDir.c_str(), F_OK) == 0 && ::access(spoolDir.c_str(), X_OK) != 0)
    r.unreadable("cron table of " + r.roots().account + " " + spoolDir + " (" + std::strerror(EACCES) + ")");
}

// --- XDG autostart ----------------------------------------------------------------

std::string desktopValue(std::string_view text, std::string_view key) {
  bool inEntry = false;
  for (std::string_view raw : linesOf(text)) {
    const std::string_view line = trimSpace(raw);
    if (line.starts_with('[')) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || !line.starts_with(key)) continue;
    std::string_view rest = trimSpace(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    return std::string(trimSpace(rest.substr(1)));
  }
  return {};
}

void readAutostartFolder(Reading& r, const std::string& folder, const std::string& shownAs) {
  for (const DirEntry& e : r.dir(folder, "autostart folder").entries) {
    if (!r.going()) return;
    if (!e.name.ends_with(".desktop")) continue;
    const std::string path = folder + "/" + e.name;
    const FileRead read = r.file(path, r.limits().lineFileBytes, "autostart entry");
    if (!read.error.empty()) continue;
    std::string facts = desktopValue(read.bytes, "Exec");
    if (desktopValue(read.bytes, "Hidden") == "true" || desktopValue(read.bytes, "X-GNOME-Autostart-enabled") == "false")
      facts += " (đã tắt)";
    r.add(PlaceKind::autostart, shownAs + e.name, facts, read.bytes, read.writtenAt, path);
  }
}

void readAutostart(Reading& r) {
  readAutostartFolder(r, r.sys("/etc/xdg/autostart"), "");
  readAutostartFolder(r, r.home(".config/autostart"), "~/.config/autostart/");
}

// --- The account's shell start files ---------------------------------------------

void readShellStart(Reading& r) {
  for (const char* name : {".profile", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".zshrc", ".zprofile",
                           ".zshenv", ".zlogin", ".config/fish/config.fish"}) {
    const std::string path = r.home(name);
    const FileRead read = r.file(path, r.limits().lineFileBytes, "shell start file");
    if (!read.exists || !read.error.empty()) continue;
    r.add(PlaceKind::shellStart, std::string("~/") + name, std::to_string(linesOf(read.bytes).size()) + " dòng",
          read.bytes, read.writtenAt, path);
  }
  // What every login shell of the machine runs.
  const std::string profileD = r.sys("/etc/profile.d");
  for (const DirEntry& e : r.dir(profileD, "shell start folder").entries) {
    if (!r.going()) return;
    const std::string path = profileD + "/" + e.name;
    const FileRead read = r.file(path, r.limits().lineFileBytes, "shell start file");
    if (!read.error.empty()) continue;
    r.add(PlaceKind::shellStart, "/etc/profile.d/" + e.name, std::to_string(linesOf(read.bytes).size()) + " dòng",
          read.bytes, read.writtenAt, path);
  }
}

// --- The hosts file ---------------------------------------------------------------

void readHosts(Reading& r) {
  const std::string path = r.sys("/etc/hosts");
  const FileRead read = r.file(path, r.limits().lineFileBytes, "hosts file");
  for (std::string_view raw : linesOf(read.bytes)) {
    if (isCommentOrBlank(raw)) continue;
    const std::string line = squeezed(raw.substr(0, raw.find('#')));
    if (!line.empty()) r.add(PlaceKind::hostsLine, line, line, line, read.writtenAt, path);
  }
}

// --- Proxy settings ---------------------------------------------------------------

bool isProxyVariable(std::string_view name) {
  const std::string lower = toLowerUnicode(name);
  return lower == "http_proxy" || lower == "https_proxy" || lower == "ftp_proxy" || lower == "all_proxy" ||
         lower == "no_proxy" || lower == "socks_proxy";
}

// "NAME=value" lines, with or without "export" and quotes.
void proxyAssignments(Reading& r, const std::string& path, const std::string& shownAs) {
  const FileRead read = r.file(path, r.limits().lineFileBytes, "proxy settings");
  for (std::string_view raw : linesOf(read.bytes)) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("export ")) line = trimSpace(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !isProxyVariable(trimSpace(line.substr(0, eq)))) continue;
    std::string_view value = trimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    const std::string name = std::string(trimSpace(line.substr(0, eq)));
    r.add(PlaceKind::proxy, shownAs + ": " + name, name + " = " + std::string(value), value, read.writtenAt, path);
  }
}

// apt's: Acquire::http::Proxy "http://…"; or the same inside braces.
void aptProxies(Reading& r, const std::string& path, const std::string& shownAs) {
  const FileRead read = r.file(path, r.limits().lineFileBytes, "apt settings");
  for (std::string_view raw : linesOf(read.bytes)) {
    const std::string line = squeezed(raw.substr(0, raw.find("//")));
    const std::string lower = toLowerUnicode(line);
    const std::size_t at = lower.find("proxy");
    if (at == std::string::npos || isCommentOrBlank(line)) continue;
    std::string key = line.substr(0, at + 5);
    std::string value = squeezed(std::string_view(line).substr(at + 5));
    std::erase(value, '"');
    std::erase(value, ';');
    r.add(PlaceKind::proxy, shownAs + ": " + key, key + " = " + value, value, read.writtenAt, path);
  }
}

void readProxies(Reading& r) {
  proxyAssignments(r, r.sys("/etc/environment"), "/etc/environment");
  const std::string aptConf = r.sys("/etc/apt/apt.conf");
  aptProxies(r, aptConf, "/etc/apt/apt.conf");
  const std::string aptD = r.sys("/etc/apt/apt.conf.d");
  for (const DirEntry& e : r.dir(aptD, "apt settings folder").entries) {
    if (!r.going()) return;
    aptProxies(r, aptD + "/" + e.name, "/etc/apt/apt.conf.d/" + e.name);
  }
  const std::string envD = r.home(".config/environment.d");
  for (const DirEntry& e : r.dir(envD, "proxy settings folder").entries)
    if (e.name.ends_with(".conf")) proxyAssignments(r, envD + "/" + e.name, "~/.config/environment.d/" + e.name);
}

// --- Accounts and administrators ---------------------------------------------------

std::vector<std::string_view> fieldsOf(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t at = line.find(sep);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

void readAccounts(Reading& r) {
  const std::string passwdPath = r.sys("/etc/passwd");
  const FileRead passwd = r.file(passwdPath, r.limits().lineFileBytes, "accounts");
  // name -> primary group id, for the administrators' groups below.
  std::map<std::string, std::string, std::less<>> primary;
  for (std::string_view line : linesOf(passwd.bytes)) {
    const auto f = fieldsOf(line, ':');
    if (f.size() < 7 || f[0].empty() || f[0].starts_with('#')) continue;
    const std::string facts = "uid " + std::string(f[2]) + ", thư mục " + std::string(f[5]) + ", shell " + std::string(f[6]);
    r.add(PlaceKind::account, std::string(f[0]), facts, line, passwd.writtenAt, passwdPath);
    primary[std::string(f[0])] = std::string(f[3]);
    // A second account with uid 0 is root under another name.
    if (f[2] == "0" && f[0] != "root")
      r.add(PlaceKind::administrator, "uid 0: " + std::string(f[0]), std::string(f[0]) + " có quyền root (uid 0)", line,
            passwd.writtenAt, passwdPath);
  }
  const std::string groupPath = r.sys("/etc/group");
  const FileRead group = r.file(groupPath, r.limits().lineFileBytes, "groups");
  for (std::string_view line : linesOf(group.bytes)) {
    const auto f = fieldsOf(line, ':');
    if (f.size() < 4 || (f[0] != "sudo" && f[0] != "wheel" && f[0] != "admin")) continue;
    std::set<std::string> members;
    for (std::string_view m : fieldsOf(f[3], ','))
      if (!trimSpace(m).empty()) members.insert(std::string(trimSpace(m)));
    for (const auto& [name, gid] : primary)
      if (gid == f[2]) members.insert(name);
    for (const std::string& m : members)
      r.add(PlaceKind::administrator, std::string(f[0]) + ": " + m, m + " trong nhóm " + std::string(f[0]),
            std::string(f[0]) + ":" + m, group.writtenAt, groupPath);
  }
}

// --- systemd units -------------------------------------------------------------------

struct UnitSeen {
  std::string path;
  std::string facts;
  std::string digestOf;
  SystemTime writtenAt{};
};

// The command a unit runs, or what it is.
std::string unitFacts(std::string_view text) {
  std::string description;
  for (std::string_view raw : linesOf(text)) {
    const std::string_view line = trimSpace(raw);
    for (const char* key : {"ExecStart=", "Exec="}) {
      if (line.starts_with(key)) {
        const std::string_view value = trimSpace(line.substr(std::strlen(key)));
        if (!value.empty()) return std::string(value);
      }
    }
    if (description.empty() && line.starts_with("Description=")) description = trimSpace(line.substr(12));
  }
  return description;
}

bool isUnitName(std::string_view name) {
  for (const char* suffix : {".service", ".timer", ".socket", ".path", ".target", ".mount", ".automount"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// Unit files by precedence (the first folder that has a name wins) and the
// enablement links in the writable folders' .wants/.requires.
void readUnits(Reading& r, const std::vector<std::string>& folders, const std::string& shownAs) {
  std::map<std::string, UnitSeen> units;
  std::map<std::string, std::vector<std::string>> enabledBy;
  std::map<std::string, SystemTime> enabledAt;
  // Drop-ins of every folder apply; one that changes a unit's command is
  // the unit changed.
  std::map<std::string, std::string> dropIns;
  std::map<std::string, SystemTime> dropInAt;
  for (const std::string& folder : folders) {
    for (const DirEntry& e : r.dir(folder, "systemd units").entries) {
      if (!r.going()) return;
      const std::string path = folder + "/" + e.name;
      if (e.name.ends_with(".wants") || e.name.ends_with(".requires")) {
        for (const DirEntry& link : listPlaceDir(path).entries) {
          if (!isUnitName(link.name)) continue;
          enabledBy[link.name].push_back(e.name.substr(0, e.name.rfind('.')));
          SystemTime& at = enabledAt[link.name];
          at = std::max(at, link.linkWrittenAt);
        }
        continue;
      }
      if (e.name.ends_with(".d") && isUnitName(std::string_view(e.name).substr(0, e.name.size() - 2))) {
        const std::string unit = e.name.substr(0, e.name.size() - 2);
        for (const DirEntry& conf : listPlaceDir(path).entries) {
          if (!conf.name.ends_with(".conf")) continue;
          const FileRead read = r.file(path + "/" + conf.name, r.limits().lineFileBytes, "systemd drop-in");
          dropIns[unit] += "\n" + read.bytes;
          dropInAt[unit] = std::max(dropInAt[unit], read.writtenAt);
        }
        continue;
      }
      if (!isUnitName(e.name) || units.count(e.name)) continue;
      UnitSeen seen;
      seen.path = path;
      if (e.isLink && linkTarget(path) == "/dev/null") {
        seen.facts = "bị chặn (masked)";
        seen.digestOf = "masked";
        seen.writtenAt = e.linkWrittenAt;
      } else {
        const FileRead read = r.file(path, r.limits().lineFileBytes, "systemd unit");
        if (!read.error.empty() || !read.exists) continue;
        seen.facts = unitFacts(read.bytes);
        seen.digestOf = read.bytes;
        seen.writtenAt = std::max(read.writtenAt, e.isLink ? e.linkWrittenAt : SystemTime{});
      }
      units.emplace(e.name, std::move(seen));
    }
  }
  for (auto& [name, seen] : units) {
    std::string facts = seen.facts;
    std::string digestOf = seen.digestOf;
    SystemTime at = seen.writtenAt;
    if (auto it = dropIns.find(name); it != dropIns.end()) {
      if (const std::string command = unitFacts(it->second); !command.empty()) facts = command;
      digestOf += it->second;
      at = std::max(at, dropInAt[name]);
    }
    if (auto it = enabledBy.find(name); it != enabledBy.end()) {
      std::sort(it->second.begin(), it->second.end());
      std::string targets;
      for (const std::string& t : it->second) targets += (targets.empty() ? "" : ", ") + t;
      facts += " (bật cùng " + targets + ")";
      digestOf += "\n" + targets;
      at = std::max(at, enabledAt[name]);
    }
    r.add(PlaceKind::service, shownAs + name, facts, digestOf, at, seen.path);
  }
}

void readSystemd(Reading& r) {
  readUnits(r,
            {r.sys("/etc/systemd/system"), r.sys("/run/systemd/system"), r.sys("/usr/local/lib/systemd/system"),
             r.sys("/usr/lib/systemd/system"), r.sys("/lib/systemd/system")},
            "");
  readUnits(r,
            {r.home(".config/systemd/user"), r.sys("/etc/systemd/user"), r.home(".local/share/systemd/user"),
             r.sys("/usr/local/lib/systemd/user"), r.sys("/usr/lib/systemd/user"), r.sys("/lib/systemd/user")},
            "tài khoản: ");
}

// --- Installed packages ------------------------------------------------------------------

void readPackages(Reading& r) {
  const std::string path = r.sys("/var/lib/dpkg/status");
  const FileRead read = r.file(path, r.limits().fileBytes, "package list");
  std::string_view text = read.bytes;
  std::string package, version, arch, status;
  std::size_t count = 0;
  const auto flush = [&] {
    // Only what dpkg calls installed; a removed package's settings stay listed otherwise.
    if (!package.empty() && status.ends_with(" installed"))
      r.add(PlaceKind::program, package, version.empty() ? arch : version + " (" + arch + ")", version + " " + arch,
            read.writtenAt, path);
    package.clear();
    version.clear();
    arch.clear();
    status.clear();
  };
  for (std::string_view line : linesOf(text)) {
    if ((++count & 1023) == 0 && !r.going()) return;
    if (trimSpace(line).empty()) {
      flush();
      continue;
    }
    if (line.starts_with("Package:")) package = trimSpace(line.substr(8));
    else if (line.starts_with("Version:")) version = trimSpace(line.substr(8));
    else if (line.starts_with("Architecture:")) arch = trimSpace(line.substr(13));
    else if (line.starts_with("Status:")) status = trimSpace(line.substr(7));
  }
  flush();
}

// --- Trusted certificates ----------------------------------------------------------------

std::string subjectOf(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The common name reads best; a certificate without one shows its whole subject.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
      return out;
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), subject, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

void readCertificates(Reading& r) {
  const std::string path = r.sys("/etc/ssl/certs/ca-certificates.crt");
  const FileRead read = r.file(path, r.limits().fileBytes, "trusted certificates");
  std::string_view text = read.bytes;
  static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view end = "-----END CERTIFICATE-----";
  for (std::size_t at = text.find(begin); at != std::string_view::npos; at = text.find(begin, at)) {
    if (!r.going()) return;
    const std::size_t stop = text.find(end, at);
    if (stop == std::string_view::npos) break;
    const std::string_view pem = text.substr(at, stop + end.size() - at);
    at = stop + end.size();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) continue;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    const std::string subject = cert ? subjectOf(cert.get()) : std::string();
    const std::string name = subject.empty() ? "chứng chỉ " + hex16(placeDigest(pem)).substr(0, 8) : subject;
    r.add(PlaceKind::certificate, name, name, pem, read.writtenAt, path);
  }
}

}  // namespace

PlacesSnapshot readLinuxPlaces(const LinuxPlaceRoots& roots, std::stop_token stop,
                               std::chrono::steady_clock::time_point deadline, const LinuxPlaceLimits& limits) {
  Reading r(roots, std::move(stop), deadline, limits);
  // The small places where a session leaves what runs or who gets in come
  // first; the long lists last, so a short bound still reads what matters most.
  r.source({PlaceKind::sshKey}, "ssh keys", [&] { readAuthorizedKeys(r); });
  r.source({PlaceKind::scheduledTask}, "cron tables", [&] { readCron(r); });
  r.source({PlaceKind::autostart}, "autostart entries", [&] { readAutostart(r); });
  r.source({PlaceKind::shellStart}, "shell start files", [&] { readShellStart(r); });
  r.source({PlaceKind::hostsLine}, "hosts file", [&] { readHosts(r); });
  r.source({PlaceKind::proxy}, "proxy settings", [&] { readProxies(r); });
  r.source({PlaceKind::account, PlaceKind::administrator}, "accounts", [&] { readAccounts(r); });
  r.source({PlaceKind::service}, "systemd units", [&] { readSystemd(r); });
  r.source({PlaceKind::certificate}, "trusted certificates", [&] { readCertificates(r); });
  r.source({PlaceKind::program}, "installed packages", [&] { readPackages(r); });
  return std::move(r).take();
}

// A file's stamp comes from the kernel's clock of the last tick, or a finer
// one where the file's time was looked at since; the kernel keeps them in
// order across files. A nameless file of the agent's own, stamped, looked at
// and stamped again, takes the finer one and so orders a call's writes
// between its start and its end.
std::chrono::system_clock::time_point LinuxPlatform::writeClockNow() {
  const int fd = ::open(tempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::chrono::system_clock::now();
  struct stat st {};
  const bool stamped = ::futimens(fd, nullptr) == 0 && ::fstat(fd, &st) == 0 && ::futimens(fd, nullptr) == 0 &&
                       ::fstat(fd, &st) == 0;
  ::close(fd);
  return stamped ? fromTimespec(st.st_mtim) : std::chrono::system_clock::now();
}

PlacesSnapshot LinuxPlatform::readPlaces(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  LinuxPlaceRoots roots;
  if (const Result<std::string> home = homeDir()) roots.home = home.value();
  roots.account = accountName();
  return readLinuxPlaces(roots, std::move(stop), deadline);
}

}  // namespace vk
