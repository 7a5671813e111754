#pragma once
// A small Linux system as a folder tree under the temporary folder: one file
// or two of each place a session may change, and an account's home inside
// it. Removed with the object. Tests point the readers at its root.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/linux/linux_places.h"

namespace vk::test {

// One certificate, made for the fixture (CN "Velkaro Fixture Root").
inline constexpr const char* fixtureCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBkjCCATmgAwIBAgIUYcPtsMF9ZVc7xoOzzrs1tRSLedcwCgYIKoZIzj0EAwIw
HzEdMBsGA1UEAwwUVmVsa2FybyBGaXh0dXJlIFJvb3QwHhcNMjcwMTAxMjE1OTQy
WhcNMzYxMjI5MjE1OTQyWjAfMR0wGwYDVQQDDBRWZWxrYXJvIEZpeHR1cmUgUm9v
dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABPUOa5YlDDKdLB+eds5lEgf9kFQ3
B4sKIbWvyv8IOVSl1iTQuqz/bsUtOhjvYTxLqeS45H9kHLuTtWoGzKj1wb+jUzBR
MB0GA1UdDgQWBBRY+oAsbGuTK7/3rPC/gDWo1gB50TAfBgNVHSMEGDAWgBRY+oAs
bGuTK7/3rPC/gDWo1gB50TAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cA
MEQCIH6PNoNktBKuIRfpjKopZdGecyey/eWJA4oJbBGm/uf2AiBM4NHziXREBcYS
f3tpmeex5D8hl38dfiEPF/ENUNrPcQ==
-----END CERTIFICATE-----
)";

class PlacesFixture {
 public:
  PlacesFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk-places-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    roots_.root = root_;
    roots_.home = root_ + "/home/ana";
    roots_.account = "ana";
    write("/etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\n"
          "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n"
          "binh:x:1001:27:Binh:/home/binh:/bin/sh\n");
    write("/etc/group", "root:x:0:\nsudo:x:27:ana\nana:x:1000:\n");
    write("/etc/hosts", "127.0.0.1\tlocalhost\n# the machine\n127.0.1.1   ana-pc\n");
    write("/etc/crontab", "SHELL=/bin/sh\n# m h dom mon dow user command\n17 * * * * root cd / && run-parts /etc/cron.hourly\n");
    write("/etc/cron.d/backup", "30 2 * * * root /usr/local/bin/backup\n");
    write("/etc/cron.daily/logrotate", "#!/bin/sh\nlogrotate /etc/logrotate.conf\n");
    write("/etc/xdg/autostart/nm-applet.desktop", "[Desktop Entry]\nName=Network\nExec=nm-applet\n");
    write("/etc/profile.d/locale.sh", "export LANG=vi_VN.UTF-8\n");
    write("/etc/environment", "PATH=\"/usr/bin:/bin\"\nhttp_proxy=\"http://proxy.lan:3128\"\n");
    write("/etc/apt/apt.conf.d/70debconf", "DPkg::Pre-Install-Pkgs {\"/usr/sbin/dpkg-preconfigure --apt || true\";};\n");
    write("/etc/systemd/system/backup.service", "[Unit]\nDescription=Backup\n[Service]\nExecStart=/usr/local/bin/backup\n");
    link("../backup.service", "/etc/systemd/system/multi-user.target.wants/backup.service");
    write("/usr/lib/systemd/system/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n");
    link("/dev/null", "/etc/systemd/system/bluetooth.service");
    write("/var/lib/dpkg/status",
          "Package: bash\nStatus: install ok installed\nArchitecture: amd64\nVersion: 5.2.15-2\n\n"
          "Package: vlc\nStatus: deinstall ok config-files\nArchitecture: amd64\nVersion: 3.0.20-1\n\n"
          "Package: tzdata\nStatus: install ok installed\nArchitecture: all\nVersion: 2024a-0\n");
    write("/etc/ssl/certs/ca-certificates.crt", fixtureCertificate);
    write("/var/spool/cron/crontabs/ana", "# DO NOT EDIT\n0 9 * * 1 /home/ana/bin/report\n");
    write("/home/ana/.bashrc", "alias ll='ls -l'\n");
    write("/home/ana/.profile", ". ~/.bashrc\n");
    write("/home/ana/.ssh/authorized_keys",
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOana ana@laptop\n"
          "# an old key\n"
          "from=\"10.0.0.0/8\" ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQbackup backup@server\n");
    write("/home/ana/.config/autostart/syncthing.desktop", "[Desktop Entry]\nExec=syncthing -no-browser\n");
    write("/home/ana/.config/systemd/user/notes.service", "[Service]\nExecStart=/home/ana/bin/notes\n");
    made_ = true;
  }
  PlacesFixture(const PlacesFixture&) = delete;
  PlacesFixture& operator=(const PlacesFixture&) = delete;
  ~PlacesFixture() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  bool made() const { return made_; }
  const std::string& root() const { return root_; }
  const LinuxPlaceRoots& roots() const { return roots_; }
  // A path of the fixture's system: "/etc/hosts" -> <root>/etc/hosts.
  std::string path(const std::string& rel) const { return root_ + rel; }

  void write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void append(const std::string& rel, const std::string& text) const {
    std::ofstream(path(rel), std::ios::binary | std::ios::app) << text;
  }
  void link(const std::string& target, const std::string& rel) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::error_code ignored;
    std::filesystem::create_symlink(target, p, ignored);
  }

 private:
  std::string root_;
  LinuxPlaceRoots roots_;
  bool made_ = false;
};

}  // namespace vk::test
