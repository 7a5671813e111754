#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class LinuxFiles : public ::testing::Test {
 protected:
  LinuxFiles() {
    std::string pattern = (fs::temp_directory_path() / "vk-files-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
  }
  ~LinuxFiles() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = at(name);
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string at(const std::string& name) const { return folder + "/" + name; }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // "" when the file has the attribute, else why the file system keeps none.
  static std::string hasAttribute(const std::string& path, const char* name) {
    if (getxattr(path.c_str(), name, nullptr, 0) >= 0) return "";
    return "the file system keeps no "s + name + ": " + strerror(errno);
  }
  // Names in the folder, to see that no new file was left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }

  LinuxPlatform platform;
  std::string folder;
};

// The write fails part way, as on a full disk: the file size limit stops it
// after 16 bytes.
// read_file runs in the agent: a process's memory opened as a file would be
// the agent's own, with the page's secrets, whatever name leads to it.
TEST_F(LinuxFiles, AProcesssMemoryIsNotOpenedForReading) {
  std::promise<pid_t> threadId;
  std::promise<void> done;
  std::thread other([&] {
    threadId.set_value(gettid());
    done.get_future().wait();
  });
  const std::string pid = std::to_string(getpid());
  const std::string thread = std::to_string(threadId.get_future().get());
  symlink("/proc/self/mem", at("notes.txt").c_str());
  const struct {
    std::string path;
    bool opens;
  } cases[] = {
      {"/proc/self/mem", false},
      {"/proc/" + pid + "/mem", false},
      {"/proc/thread-self/mem", false},
      {"/proc/self/task/" + thread + "/mem", false},
      {"/proc/" + thread + "/mem", false},  // a thread's number is not listed but opens
      {at("notes.txt"), false},
      {"/proc/self/maps", true},
      {"/proc/self/status", true},
      {"/proc/meminfo", true},
  };
  for (const auto& c : cases) {
    const auto opened = platform.openForReading(c.path);
    EXPECT_EQ(opened.ok(), c.opens) << c.path;
    if (!c.opens && !opened.ok()) {
      EXPECT_EQ(opened.error().message, "open " + c.path + ": bộ nhớ của tiến trình không đọc qua công cụ file");
    }
  }
  done.set_value();
  other.join();
}

TEST_F(LinuxFiles, AFailedReplacementKeepsTheOldContents) {
  const std::string target = put("keep.txt", "old contents", 0640);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Status written = platform.writeFile(target, std::string(100, 'n'), false);
    const std::string text = written ? "ok" : written.error().message;
    const ssize_t ignored = write(pipeFds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  std::string reported;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);

  EXPECT_EQ(reported, "write " + target + ": File too large");
  EXPECT_EQ(contentOf(target), "old contents");
  EXPECT_EQ(names(), std::set<std::string>{"keep.txt"}) << "the unfinished new file is removed";
}

// Swapping in a new file changes what some files are: another name of the
// file keeps the old contents, a mount on it refuses, a folder the account
// cannot add to refuses, an owner it cannot give away is lost. Those writes
// go into the file itself; an ordinary file is still swapped whole. Each
// write runs in a child, which may first take another account or a mount of
// its own.
TEST_F(LinuxFiles, WritesThatMustGoIntoTheFileItself) {
  chmod(folder.c_str(), 0755);
  const bool root = geteuid() == 0;
  constexpr uid_t nobody = 65534;
  const auto asNobody = [] {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) return std::string("no setuid");
    return std::string();
  };
  const std::string data(100, 'n');
  const struct {
    const char* name;
    bool needsRoot;
    std::function<std::string()> setUp;    // gives the path to write
    std::function<std::string()> inChild;  // "" or why the case cannot run here
    std::string shows;                     // where the outcome is read
    bool sameFile;                         // the file itself was written
    rlim_t sizeLimit;
    std::string contents;
  } cases[] = {
      {"an ordinary file is swapped whole", false, [&] { return put("plain", "old"); }, [] { return ""s; },
       at("plain"), false, RLIM_INFINITY, data},
      {"another name of the file", false,
       [&] {
         link(put("linked", "old").c_str(), at("other-name").c_str());
         return at("linked");
       },
       [] { return ""s; }, at("other-name"), true, RLIM_INFINITY, data},
      {"a failed write into a linked file", false,
       [&] {
         link(put("limited", "old").c_str(), at("limited-too").c_str());
         return at("limited");
       },
       [] { return ""s; }, at("limited-too"), true, 16, "old"},
      {"a file mounted on another", true,
       [&] {
         put("source", "old");
         return put("mounted", "");
       },
       [&] {
         if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(at("source").c_str(), at("mounted").c_str(), nullptr, MS_BIND, nullptr) != 0)
           return "no mount: "s + strerror(errno);
         return ""s;
       },
       at("source"), true, RLIM_INFINITY, data},
      {"a folder the account cannot write", false,
       [&] {
         mkdir(at("locked").c_str(), 0755);
         const std::string path = put("locked/file", "old");
         if (root) {
           chown(path.c_str(), nobody, nobody);
         } else {
           chmod(at("locked").c_str(), 0555);
         }
         return path;
       },
       [&] { return root ? asNobody() : ""s; }, at("locked/file"), true, RLIM_INFINITY, data},
      {"an owner the account cannot keep", true,
       [&] {
         mkdir(at("shared").c_str(), 0755);
         chmod(at("shared").c_str(), 0777);
         return put("shared/file", "old", 0666);
       },
       asNobody, at("shared/file"), true, RLIM_INFINITY, data},
      {"a file with an access list", false,
       [&] {
         const std::string path = put("listed", "old", 0660);
         // user::rw- user:nobody:rw- group::--- mask::rw- other::---, as setfacl writes it.
         const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
           std::string e(8, '\0');
           std::memcpy(e.data(), &tag, 2);
           std::memcpy(e.data() + 2, &perm, 2);
           std::memcpy(e.data() + 4, &id, 4);
           return e;
         };
         const std::string acl = "\x02\0\0\0"s + entry(0x01, 6, ~0u) + entry(0x02, 6, nobody) + entry(0x04, 0, ~0u) +
                                 entry(0x10, 6, ~0u) + entry(0x20, 0, ~0u);
         setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
         return path;
       },
       [&] { return hasAttribute(at("listed"), "system.posix_acl_access"); }, at("listed"), true, RLIM_INFINITY,
       data},
      {"a file with an extended attribute", false,
       [&] {
         const std::string path = put("marked", "old");
         setxattr(path.c_str(), "user.origin", "relay", 5, 0);
         return path;
       },
       [&] { return hasAttribute(at("marked"), "user.origin"); }, at("marked"), true, RLIM_INFINITY, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root\n";
      continue;
    }
    const std::string path = c.setUp();
    struct stat before {};
    ASSERT_EQ(stat(c.shows.c_str(), &before), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      std::string text = c.inChild();
      if (!text.empty()) {
        text = "skip: " + text;
      } else {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.sizeLimit, c.sizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        const Status written = platform.writeFile(path, data, false);
        text = written ? "ok" : written.error().message;
      }
      const ssize_t ignored = write(report[1], text.data(), text.size());
      (void)ignored;
      _exit(0);
    }
    close(report[1]);
    std::string reported;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, n);
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (reported.starts_with("skip: ")) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << reported.substr(6) << "\n";
      continue;
    }

    EXPECT_EQ(reported, c.sizeLimit == RLIM_INFINITY ? "ok" : "write " + path + ": File too large");
    EXPECT_EQ(contentOf(c.shows), c.contents);
    struct stat after {};
    ASSERT_EQ(stat(c.shows.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.sameFile) << "the file itself was written";
    EXPECT_EQ(after.st_uid, before.st_uid) << "the owner is kept";
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  chmod(at("locked").c_str(), 0755);
  const std::set<std::string> left = names();
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.starts_with(".vk-"); }))
      << "no unfinished new file is left";
}

TEST_F(LinuxFiles, AReplacementTakesThePlaceOfTheFileALinkNames) {
  const std::string secret = put("secret.txt", "old", 0600);
  const std::string script = put("run.sh", "old", 0755);
  mkdir(at("sub").c_str(), 0755);
  symlink("../secret.txt", at("sub/link").c_str());
  symlink(at("sub/link").c_str(), at("chain").c_str());
  const struct {
    std::string written, reached;
    mode_t mode;
  } cases[] = {
      {secret, secret, 0600},
      {script, script, 0755},
      {at("sub/link"), secret, 0600},
      {at("chain"), secret, 0600},
  };
  for (const auto& c : cases) {
    const std::string data = "new by " + c.written;
    ASSERT_TRUE(platform.writeFile(c.written, data, false)) << c.written;
    EXPECT_EQ(contentOf(c.reached), data) << c.written;
    struct stat st {};
    ASSERT_EQ(stat(c.reached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.written;
  }
  EXPECT_TRUE(fs::is_symlink(at("sub/link")));
  EXPECT_TRUE(fs::is_symlink(at("chain")));
  EXPECT_EQ(names(), (std::set<std::string>{"chain", "run.sh", "secret.txt", "sub"}));

  ASSERT_TRUE(platform.writeFile(at("sub/link"), "+", true));
  EXPECT_EQ(contentOf(secret), "new by " + at("chain") + "+") << "appending stays in place";

  if (geteuid() == 0) {
    ASSERT_EQ(chown(secret.c_str(), 4321, 4321), 0);
    ASSERT_TRUE(platform.writeFile(secret, "root's", false));
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u) << "the owner is kept";
    EXPECT_EQ(st.st_gid, 4321u);
  } else {
    // The file's own permission still decides, as for a write in place.
    const std::string locked = put("locked.txt", "old", 0444);
    EXPECT_EQ(platform.writeFile(locked, "new", false).error().message,
              "open " + locked + ": Permission denied");
    EXPECT_EQ(contentOf(locked), "old");
  }
}

// A write is fixed to its file when it is looked at, before the customer is
// asked; whatever changes at that path afterwards, it lands there or nowhere.
TEST_F(LinuxFiles, AWriteLandsOnTheFileItWasFixedToOrNowhere) {
  mkdir(at("keys").c_str(), 0755);
  const std::string keys = put("keys/authorized_keys", "keys");
  const auto swapIn = [&](const std::string& name, const std::string& text) {
    put(name + ".new", text);
    rename(at(name + ".new").c_str(), at(name).c_str());
  };
  const struct {
    const char* name;
    std::string path;
    std::function<void()> before, after;  // around the look
    std::string landed, contents;  // a file and what it holds at the end
    bool written;
  } cases[] = {
      {"nothing changed", at("a/link"),
       [&] {
         mkdir(at("a").c_str(), 0755);
         put("a/notes", "old");
         symlink("notes", at("a/link").c_str());
       },
       [] {}, at("a/notes"), "new", true},
      {"the link turned elsewhere", at("b/link"),
       [&] {
         mkdir(at("b").c_str(), 0755);
         put("b/notes", "old");
         symlink("notes", at("b/link").c_str());
       },
       [&] {
         unlink(at("b/link").c_str());
         symlink(keys.c_str(), at("b/link").c_str());
       },
       at("b/notes"), "old", false},
      {"another file put in its place", at("c/notes"),
       [&] {
         mkdir(at("c").c_str(), 0755);
         put("c/notes", "old");
       },
       [&] { swapIn("c/notes", "theirs"); }, at("c/notes"), "theirs", false},
      {"the missing name became a link", at("d/new"), [&] { mkdir(at("d").c_str(), 0755); },
       [&] { symlink(keys.c_str(), at("d/new").c_str()); }, keys, "keys", false},
      {"the missing name became a file", at("e/new"), [&] { mkdir(at("e").c_str(), 0755); },
       [&] { put("e/new", "theirs"); }, at("e/new"), "theirs", false},
      {"its folder turned into a link", at("f/sub/new"),
       [&] {
         mkdir(at("f").c_str(), 0755);
         mkdir(at("f/sub").c_str(), 0755);
       },
       [&] {
         rename(at("f/sub").c_str(), at("f/old").c_str());
         symlink(at("keys").c_str(), at("f/sub").c_str());
       },
       at("f/old/new"), "", false},
      {"its folder moved away and another put at its name", at("g/in/notes"),
       [&] {
         mkdir(at("g").c_str(), 0755);
         mkdir(at("g/in").c_str(), 0755);
         put("g/in/notes", "old");
       },
       [&] {
         rename(at("g/in").c_str(), at("g/moved").c_str());
         mkdir(at("g/in").c_str(), 0755);
       },
       at("g/moved/notes"), "old", false},
      {"the missing name's folder moved away and another put at its name", at("h/in/new"),
       [&] {
         mkdir(at("h").c_str(), 0755);
         mkdir(at("h/in").c_str(), 0755);
       },
       [&] {
         rename(at("h/in").c_str(), at("h/moved").c_str());
         mkdir(at("h/in").c_str(), 0755);
       },
       at("h/moved/new"), "", false},
  };
  for (const bool append : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (append ? ", appending" : ""));
      fs::remove_all(at(c.path.substr(folder.size() + 1, 1)));
      c.before();
      const std::unique_ptr<Platform::FileToWrite> file = platform.fileToWrite(c.path);
      c.after();
      const Status written = file->write("new", append, false, Timings{});
      EXPECT_EQ(written.ok(), c.written) << (written ? "" : written.error().message);
      if (!written) {
        EXPECT_EQ(written.error().message,
                  "open " + c.path + ": đường dẫn đã dẫn tới chỗ khác từ lúc được xem, không ghi gì");
      }
      const std::string expected = c.written && append ? "oldnew" : c.contents;
      EXPECT_EQ(fs::exists(c.landed) ? contentOf(c.landed) : "", expected);
      EXPECT_EQ(contentOf(keys), "keys");
      EXPECT_EQ(std::distance(fs::directory_iterator(at("keys")), fs::directory_iterator()), 1)
          << "nothing new beside the keys";
    }
  }
}

TEST_F(LinuxFiles, PipesSocketsAndDevicesAreRefusedWithoutWaiting) {
  const std::string fifo = at("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = at("socket");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> targets = {fifo, socketPath};
  // A device of the test's own, so that a fault could not replace a real one.
  if (geteuid() == 0 && mknod(at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) targets.push_back(at("null"));

  const auto writeOnTheSide = [&](const std::string& path, bool append) {
    std::future<Status> done = std::async(std::launch::async, [&] { return platform.writeFile(path, "x", append); });
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
      ADD_FAILURE() << path << " hangs";
      // Let the blocked open go on so the test can end.
      const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      done.wait();
      if (reader >= 0) close(reader);
    }
    return done.get();
  };
  for (const bool append : {false, true}) {
    for (const std::string& path : targets) {
      const Status written = writeOnTheSide(path, append);
      EXPECT_FALSE(written) << path << (append ? " appended" : " replaced");
      if (!written) {
        EXPECT_EQ(written.error().message, "open " + path + ": không phải file thường");
      }
    }
    // With a reader the pipe would take the bytes; it still gets none.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_FALSE(writeOnTheSide(fifo, append)) << (append ? "appended" : "replaced");
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0);
    close(reader);
  }
  // Writing to the system's own null device in place would be harmless
  // even to a faulty check.
  EXPECT_EQ(platform.writeFile("/dev/null", "x", true).error().message, "open /dev/null: không phải file thường");
  close(listener);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socketPath));
}

TEST_F(LinuxFiles, ResolveLinksFollowsTheExistingPart) {
  mkdir(at("real").c_str(), 0755);
  put("real/file.txt", "");
  const std::string base = fs::path(folder).filename().string();
  symlink("real/file.txt", at("to-file").c_str());
  symlink("real", at("to-dir").c_str());
  symlink(at("to-dir").c_str(), at("chain").c_str());
  symlink(("../" + base + "/real").c_str(), at("up").c_str());
  symlink("missing/y", at("dangling").c_str());
  symlink("loop2", at("loop1").c_str());
  symlink("loop1", at("loop2").c_str());
  const struct {
    std::string path, resolved;
  } cases[] = {
      {at("real/file.txt"), at("real/file.txt")},
      {at("new.txt"), at("new.txt")},
      {at("to-file"), at("real/file.txt")},
      {at("to-dir/new/x.txt"), at("real/new/x.txt")},
      {at("chain/file.txt"), at("real/file.txt")},
      {at("up/file.txt"), at("real/file.txt")},
      {at("dangling"), at("missing/y")},
      {at("to-dir/../to-file"), at("real/file.txt")},  // ".." after a link leaves the folder it led to
      {at("real/file.txt/x"), at("real/file.txt/x")},
      {"/", "/"},
      {"/..", "/"},
      {"hosts", "hosts"},  // relative stays relative
      {"../a", "../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform.resolveLinks(c.path), c.resolved) << c.path;
  EXPECT_TRUE(platform.resolveLinks(at("loop1/x")).ends_with("/x")) << "a loop is given up, not followed forever";
}

struct Owned {
  mode_t mode;
  uid_t uid;
  bool isFolder;
  bool operator==(const Owned&) const = default;
};
void PrintTo(const Owned& o, std::ostream* os) { *os << std::oct << o.mode << std::dec << " uid " << o.uid << (o.isFolder ? " folder" : ""); }

Owned ownedAs(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0, static_cast<uid_t>(-1), false};
  return {st.st_mode & 07777, st.st_uid, S_ISDIR(st.st_mode)};
}

// Whether a record can be made in the folder, and what it was made as.
Result<Owned> recordIn(LinuxPlatform& platform, const std::string& folder) {
  Result<std::unique_ptr<Platform::RecordFolder>> held = platform.openRecordFolder(folder);
  if (!held) return held.error();
  Result<std::unique_ptr<Platform::RecordFile>> file = held.value()->createNewFile("Phiên hỗ trợ.html");
  if (!file) return file.error();
  if (!file.value()) return fail("taken");
  if (Status written = file.value()->writeAt(0, "<!DOCTYPE html>"); !written) return written.error();
  return ownedAs(folder + "/Phiên hỗ trợ.html");
}

TEST_F(LinuxFiles, ARecordsFolderIsTheAccountsAloneAndALinkInItsPlaceIsRefused) {
  LinuxPlatform platform;
  const uid_t me = geteuid();
  put("elsewhere/keep", "");
  fs::create_directories(at("elsewhere"));
  fs::create_directories(at("open/Velkaro"));
  chmod(at("open/Velkaro").c_str(), 0755);
  fs::create_directories(at("linked"));
  symlink(at("elsewhere").c_str(), at("linked/Velkaro").c_str());
  fs::create_directories(at("state"));
  std::ofstream(at("a file")) << "x";
  const struct {
    const char* what;
    std::string folder;
    bool made;
  } cases[] = {
      {"new, with its parents", at("home/.local/state/velkaro/records"), true},
      {"made open by an earlier version", at("open/Velkaro"), true},
      {"a link in its place", at("linked/Velkaro"), false},
      {"under a file", at("a file/Velkaro"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Owned> made = recordIn(platform, c.folder);
    ASSERT_EQ(made.ok(), c.made) << (made ? "" : made.error().message);
    if (!c.made) continue;
    EXPECT_EQ(made.value(), (Owned{0600, me, false}));
    EXPECT_EQ(ownedAs(c.folder), (Owned{0700, me, true}));
  }
  EXPECT_EQ(ownedAs(at("linked/Velkaro")).mode, 0777u) << "the link stays a link";
  EXPECT_EQ(std::distance(fs::directory_iterator(at("elsewhere")), fs::directory_iterator()), 0);
  // Parents the record needed are made as any folder is.
  EXPECT_EQ(ownedAs(at("home/.local/state")), (Owned{0755, me, true}));
}

TEST_F(LinuxFiles, OlderRecordsAreListedAndRemovedInTheFolderAsItWasOpened) {
  LinuxPlatform platform;
  fs::create_directories(at("records/a folder"));
  std::ofstream(at("records/Phiên hỗ trợ 1.html")) << "1";
  symlink(at("records/Phiên hỗ trợ 1.html").c_str(), at("records/a link").c_str());
  fs::create_directories(at("elsewhere"));
  std::ofstream(at("elsewhere/Phiên hỗ trợ 1.html")) << "keep";
  Result<std::unique_ptr<Platform::RecordFolder>> held = platform.openRecordFolder(at("records"));
  ASSERT_TRUE(held) << held.error().message;
  // The path is swapped for a link to another folder after the opening.
  fs::rename(at("records"), at("moved"));
  symlink(at("elsewhere").c_str(), at("records").c_str());
  Result<std::vector<Platform::RecordFolder::File>> files = (*held)->files();
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 1u) << "plain files only";
  EXPECT_EQ(files->at(0).name, "Phiên hỗ trợ 1.html");
  EXPECT_LT(std::chrono::system_clock::now() - files->at(0).modified, std::chrono::minutes(10));
  ASSERT_TRUE((*held)->removeFile("Phiên hỗ trợ 1.html"));
  EXPECT_FALSE(fs::exists(at("moved/Phiên hỗ trợ 1.html")));
  EXPECT_EQ(contentOf(at("elsewhere/Phiên hỗ trợ 1.html")), "keep");
  EXPECT_FALSE((*held)->removeFile("Phiên hỗ trợ 1.html"));
}

// An account of the machine stands in for the one that started the agent
// through sudo: "nobody", with a home in the test's folder.
class PlatformForAccount : public LinuxPlatform {
 public:
  explicit PlatformForAccount(Account account) : account_(std::move(account)) {}
  std::optional<Account> invokingAccount() override { return account_; }

 private:
  const Account account_;
};

// A number from the calling thread's /proc status line ("Uid:" gives the
// real, effective, saved and file-system ids).
unsigned idOfThisThread(const std::string& line, int index) {
  std::ifstream in("/proc/thread-self/status");
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(line)) continue;
    std::istringstream ids(l.substr(line.size()));
    unsigned id = 0;
    for (int i = 0; i <= index; ++i) ids >> id;
    return id;
  }
  return ~0u;
}

TEST_F(LinuxFiles, AtSudosRequestTheRecordIsWrittenAsTheAccountThatAskedAndFollowsNoLinkOfIts) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can write as another account";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" here";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // The account's home and documents, its own; the test folder passable.
  chmod(folder.c_str(), 0755);
  const std::string home = at("home");
  fs::create_directories(home + "/Tài liệu");
  fs::create_directories(home + "/.config");
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Tài liệu\"\n";
  for (const std::string& p : {home, home + "/Tài liệu", home + "/.config", home + "/.config/user-dirs.dirs"})
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
  // Root's folder, which the account may not write to.
  fs::create_directories(at("root's"));
  chmod(at("root's").c_str(), 0755);
  PlatformForAccount platform({uid, gid, {gid}, home});

  ASSERT_EQ(platform.documentsDir().value(), home + "/Tài liệu");
  EXPECT_EQ(platform.residentRecordsDir("/opt/velkaro/agent"), home + "/.local/state/velkaro/records");
  const std::string documents = home + "/Tài liệu";
  const Result<Owned> made = recordIn(platform, documents + "/Velkaro");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made.value(), (Owned{0600, uid, false}));
  EXPECT_EQ(ownedAs(documents + "/Velkaro"), (Owned{0700, uid, true}));
  {
    // Older records are removed as the account, in the folder as it was opened.
    Result<std::unique_ptr<Platform::RecordFolder>> held = platform.openRecordFolder(documents + "/Velkaro");
    ASSERT_TRUE(held);
    Result<std::vector<Platform::RecordFolder::File>> files = (*held)->files();
    ASSERT_TRUE(files && files->size() == 1u);
    EXPECT_TRUE((*held)->removeFile(files->at(0).name));
  }
  EXPECT_EQ(idOfThisThread("Uid:", 3), 0u) << "this thread stays root's";
  EXPECT_EQ(idOfThisThread("Groups:", 0), 0u) << "this thread keeps root's groups";

  // A link the account planted at the record's folder, to root's: refused.
  fs::remove_all(documents + "/Velkaro");
  ASSERT_EQ(symlink(at("root's").c_str(), (documents + "/Velkaro").c_str()), 0);
  ASSERT_EQ(lchown((documents + "/Velkaro").c_str(), uid, gid), 0);
  EXPECT_FALSE(recordIn(platform, documents + "/Velkaro"));
  // Higher up, a link is the account's own way to its folders and is taken
  // as the account takes it: to where it may write, and nowhere else.
  fs::remove(documents + "/Velkaro");
  fs::remove_all(documents);
  ASSERT_EQ(symlink(at("root's").c_str(), documents.c_str()), 0);
  ASSERT_EQ(lchown(documents.c_str(), uid, gid), 0);
  const Result<Owned> throughLink = recordIn(platform, documents + "/Velkaro");
  ASSERT_FALSE(throughLink);
  EXPECT_NE(throughLink.error().message.find("Permission denied"), std::string::npos) << throughLink.error().message;
  EXPECT_EQ(std::distance(fs::directory_iterator(at("root's")), fs::directory_iterator()), 0);

  // Its settings are read as the account: a link to what only root reads
  // gives nothing.
  fs::remove(home + "/.config/user-dirs.dirs");
  std::ofstream(at("root's/user-dirs.dirs")) << "XDG_DOCUMENTS_DIR=\"/etc\"\n";
  chmod(at("root's/user-dirs.dirs").c_str(), 0600);
  ASSERT_EQ(symlink(at("root's/user-dirs.dirs").c_str(), (home + "/.config/user-dirs.dirs").c_str()), 0);
  EXPECT_EQ(platform.documentsDir().value(), home + "/Documents");
}

TEST_F(LinuxFiles, TheAccountBehindSudoOrPkexecIsFoundByItsNumber) {
  LinuxPlatform platform;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account \"nobody\" here";
  const std::string uid = std::to_string(nobody->pw_uid);
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    SCOPED_TRACE(variable);
    setenv(variable, uid.c_str(), 1);
    const std::optional<LinuxPlatform::Account> account = platform.invokingAccount();
    unsetenv(variable);
    if (geteuid() != 0) {
      EXPECT_EQ(account, std::nullopt) << "only a root agent works for another account";
      continue;
    }
    ASSERT_TRUE(account);
    EXPECT_EQ(account->uid, nobody->pw_uid);
    EXPECT_EQ(account->gid, nobody->pw_gid);
    EXPECT_EQ(account->home, nobody->pw_dir);
    EXPECT_NE(std::find(account->groups.begin(), account->groups.end(), nobody->pw_gid), account->groups.end());
  }
}

}  // namespace
}  // namespace vk
