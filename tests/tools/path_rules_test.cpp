#include "tools/path_rules.h"

#include <gtest/gtest.h>

#include "tool_fixture.h"
#include "tools/expand_path.h"

namespace vk {
namespace {

TEST(PathRules, PosixCleaning) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../../../c", "../c"},
      {"C:\\Users\\..\\x", "C:\\Users\\..\\x"},  // a backslash is a name character here
      {"/home/kh/.bashrc", "/home/kh/.bashrc"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPosixPath(c.in), c.out) << c.in;
}

TEST(PathRules, WindowsCleaning) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/Users//Public/./Documents/", "C:\\Users\\Public\\Documents"},
      {"C:\\Users\\kh\\Documents\\..\\Desktop", "C:\\Users\\kh\\Desktop"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:\\..\\..", "C:\\"},
      {"C:", "C:."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"c:\\windows\\", "c:\\windows"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/dir/../x", "\\\\server\\share\\x"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},
      {"\\Windows\\System32", "\\Windows\\System32"},
      {"a\\b/../c", "a\\c"},
      {"..\\a", "..\\a"},
      {"", "."},
      {"hosts", "hosts"},
      // A relative path must not clean into one on a drive.
      {"a\\..\\c:\\Windows", ".\\c:\\Windows"},
      {"x/../C:x", ".\\C:x"},
      {".\\c:", ".\\c:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
    EXPECT_EQ(cleanWindowsPath(cleanWindowsPath(c.in)), cleanWindowsPath(c.in)) << c.in;
  }
}

TEST(PathRules, JoinAndParent) {
  using R = Platform::PathRules;
  EXPECT_EQ(joinPath(R::posix, "/home/kh", "/Desktop"), "/home/kh/Desktop");
  EXPECT_EQ(joinPath(R::posix, "/home/kh", ""), "/home/kh");
  EXPECT_EQ(joinPath(R::posix, "", ""), "");
  EXPECT_EQ(joinPath(R::windows, "C:\\Users\\kh", "\\Documents\\..\\Desktop"), "C:\\Users\\kh\\Desktop");
  EXPECT_EQ(parentFolder(R::posix, "/a/b/c.txt"), "/a/b");
  EXPECT_EQ(parentFolder(R::posix, "c.txt"), ".");
  EXPECT_EQ(parentFolder(R::posix, "/c.txt"), "/");
  EXPECT_EQ(parentFolder(R::windows, "C:\\a\\c.txt"), "C:\\a");
  EXPECT_EQ(parentFolder(R::windows, "C:\\c.txt"), "C:\\");
  EXPECT_EQ(parentFolder(R::windows, "\\\\host\\share\\c.txt"), "\\\\host\\share\\");
}

class ExpandPath : public test::ToolTest {};

TEST_F(ExpandPath, HomeVariablesAndCleaning) {
  platform.env["TEMP"] = "/tmp/kh";
  platform.env["EMPTY"] = "";
  platform.env["ProgramFiles(x86)"] = "/opt/x86";
  platform.env["LOOP"] = "%TEMP%";
  platform.env["NO_SUCH_VAR"] = std::nullopt;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"~", "/home/kh"},
      {" ~/Desktop ", "/home/kh/Desktop"},
      {"~/Documents/../Desktop", "/home/kh/Desktop"},
      {"~\\Desktop", "/home/kh/\\Desktop"},  // a backslash names no folder here
      {"~kh/x", "~kh/x"},
      {"a/~", "a/~"},
      {"%TEMP%/x", "/tmp/kh/x"},
      {"%temp%/x", "%temp%/x"},  // names are case-sensitive on this system
      {"%NO_SUCH_VAR%/x", "%NO_SUCH_VAR%/x"},
      {"%EMPTY%/x", "/x"},
      {"%ProgramFiles(x86)%/app", "/opt/x86/app"},
      {"%LOOP%/x", "%TEMP%/x"},  // values are not scanned again
      {"%1%/%%/%-A%", "%1%/%%/%-A%"},
      {"%TEMP%%TEMP%", "/tmp/kh/tmp/kh"},
      {"%TEMP%TEMP%", "/tmp/khTEMP%"},
      {"C:/Users//Public/./Documents/", "C:/Users/Public/Documents"},
      {"rel/./a/../b", "rel/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(platform, c.in), c.out) << c.in;
}

TEST_F(ExpandPath, UnknownHomeLeavesTheTilde) {
  platform.home = "";
  EXPECT_EQ(expandPath(platform, "~/a/./b"), "~/a/b");
}

}  // namespace
}  // namespace vk
