#include "platform/windows/place_facts.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(PlaceFacts, DigestTellsNeighboursApart) {
  EXPECT_EQ(placeDigest("C:\\a.exe"), placeDigest(std::string("C:\\a.exe")));
  const char* neighbours[] = {"C:\\a.exe", "C:\\b.exe", "C:\\a.exe ", "c:\\a.exe", "auto; LocalSystem",
                              "demand; LocalSystem"};
  for (const char* a : neighbours)
    for (const char* b : neighbours) {
      if (std::string_view(a) == b) continue;
      EXPECT_NE(placeDigest(a), placeDigest(b)) << a << " / " << b;
    }
}

TEST(PlaceFacts, FactsAreOneLineOfTheGivenParts) {
  EXPECT_EQ(composeFacts({"C:\\x.exe", "auto", "LocalSystem"}), "C:\\x.exe; auto; LocalSystem");
  EXPECT_EQ(composeFacts({"", "1.0", "", "Acme"}), "1.0; Acme");
  EXPECT_EQ(composeFacts({}), "");
  // A value that holds a line break must not make a second line.
  EXPECT_EQ(composeFacts({"a\r\nb\tc"}), "a  b c");
}

TEST(PlaceFacts, CutKeepsWholeCharactersAndMarksTheCut) {
  const struct {
    std::string text;
    std::size_t bytes;
    std::string cut;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijk", 10, "abcdefg\xE2\x80\xA6"},
      // "ệ" is three bytes: the cut falls before it, not inside.
      {"abcdef\xE1\xBB\x87xyz", 10, "abcdef\xE2\x80\xA6"},
      {"abcde\xE1\xBB\x87xyz", 10, "abcde\xE2\x80\xA6"},
      {"abcd\xE1\xBB\x87xyzw", 10, "abcd\xE1\xBB\x87\xE2\x80\xA6"},
      {"abcdef", 2, ""},
  };
  for (const auto& c : cases) {
    const std::string got = cutText(c.text, c.bytes);
    EXPECT_EQ(got, c.cut) << c.text;
    EXPECT_LE(got.size(), c.bytes) << c.text;
  }
}

TEST(PlaceFacts, FileTimesCountFrom1601) {
  using namespace std::chrono;
  EXPECT_FALSE(fromFileTime(0));
  EXPECT_EQ(fromFileTime(116444736000000000ull), system_clock::time_point{});
  // 2027-01-01T00:00:00Z, 1 798 761 600 s after 1970.
  EXPECT_EQ(fromFileTime(116444736000000000ull + 17987616000000000ull),
            system_clock::time_point{} + seconds(1798761600));
}

TEST(PlaceFacts, CollectorDigestsTheWholeFactsAndStopsAtItsBounds) {
  PlaceBounds bounds;
  bounds.maxItems = 3;
  bounds.maxFactsBytes = 8;
  bounds.maxUnreadable = 2;
  PlacesCollector collector(bounds);
  const std::string longA = "0123456789-A", longB = "0123456789-B";
  EXPECT_TRUE(collector.add(PlaceKind::service, "a", longA));
  EXPECT_TRUE(collector.add(PlaceKind::service, "b", longB));
  EXPECT_TRUE(collector.add(PlaceKind::program, "c", "1.0"));
  EXPECT_FALSE(collector.full());
  EXPECT_FALSE(collector.add(PlaceKind::program, "d", "2.0"));
  EXPECT_TRUE(collector.full());
  for (const char* place : {"one", "two", "three"}) collector.unreadable(place);
  const PlacesSnapshot snapshot = collector.take();
  ASSERT_EQ(snapshot.items.size(), 3u);
  EXPECT_TRUE(snapshot.cut);
  // Shown the same, told apart by the digest of what was not shown.
  EXPECT_EQ(snapshot.items[0].facts, snapshot.items[1].facts);
  EXPECT_NE(snapshot.items[0].digest, snapshot.items[1].digest);
  EXPECT_EQ(snapshot.items[0].digest, placeDigest(longA));
  EXPECT_EQ(snapshot.unreadable, (std::vector<std::string>{"one", "two"}));
  // What the cut left out of programs must not read as removed.
  EXPECT_EQ(snapshot.unfinished, std::vector<PlaceKind>{PlaceKind::program});

  PlaceBounds small;
  small.maxTotalBytes = sizeof(PlaceItem) + 10;
  PlacesCollector bySize(small);
  EXPECT_TRUE(bySize.add(PlaceKind::hostsLine, "abc", "def"));
  EXPECT_FALSE(bySize.add(PlaceKind::hostsLine, "g", "h"));
  EXPECT_TRUE(bySize.full());
}

TEST(PlaceFacts, HostsLinesOfNoteLeaveOutCommentsAndTheStockLines) {
  const std::string windowsStock =
      "# Copyright (c) 1993-2009 Microsoft Corp.\r\n"
      "#\r\n"
      "#      102.54.94.97     rhino.acme.com          # source server\r\n"
      "#       38.25.63.10     x.acme.com              # x client host\r\n"
      "\r\n"
      "# localhost name resolution is handled within DNS itself.\r\n"
      "#\t127.0.0.1       localhost\r\n"
      "#\t::1             localhost\r\n";
  const std::string wineStock = "127.0.0.1 localhost\n::1 localhost\n";
  const std::string debianStock =
      "127.0.0.1\tlocalhost\n127.0.1.1\tpc\n::1     localhost ip6-localhost ip6-loopback\n";
  const auto lines = [](std::string_view text) { return hostsLinesOfNote(text, 100).lines; };
  EXPECT_TRUE(lines(windowsStock).empty());
  EXPECT_TRUE(lines(wineStock).empty());
  EXPECT_TRUE(lines("").empty());

  const std::string changed = wineStock +
                              "  10.0.0.5\t bank.example   www.bank.example  # sent elsewhere\r\n"
                              "127.0.0.1 localhost update.vendor.example\n"
                              "192.168.1.9\n"
                              "::ffff:10.0.0.5 bank.example www.bank.example\n"
                              "0.0.0.0 telemetry.example";
  const std::vector<HostsLine> found = lines(changed);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].names, "bank.example www.bank.example");
  EXPECT_EQ(found[0].line, "10.0.0.5 bank.example www.bank.example");
  // Loopback that also catches another name is no longer the stock line.
  EXPECT_EQ(found[1].line, "127.0.0.1 localhost update.vendor.example");
  EXPECT_EQ(found[2].names, "bank.example www.bank.example (::ffff:10.0.0.5)");
  EXPECT_EQ(found[3].line, "0.0.0.0 telemetry.example");
  // Debian's own machine-name line is not Windows' stock, and is told.
  ASSERT_EQ(lines(debianStock).size(), 1u);
  EXPECT_EQ(lines(debianStock)[0].line, "127.0.1.1 pc");

  // A blocking list: the first lines are listed, the rest counted.
  std::string blocking = wineStock;
  for (int i = 0; i < 50; ++i) blocking += "0.0.0.0 ads" + std::to_string(i) + ".example\n";
  const HostsLines capped = hostsLinesOfNote(blocking, 20);
  ASSERT_EQ(capped.lines.size(), 20u);
  EXPECT_EQ(capped.lines.back().line, "0.0.0.0 ads19.example");
  EXPECT_EQ(capped.leftOut, 30u);
}

TEST(PlaceFacts, RegistryKeysAreNamedByTheirHive) {
  const struct {
    const char* kernel;
    const char* shown;
  } cases[] = {
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
       "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
      // The 32-bit view lands under its own key, which names it apart.
      {"\\REGISTRY\\MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
       "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
      {"\\Registry\\Machine\\Software\\x", "HKLM\\Software\\x"},
      {"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
       "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
      {"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001", "HKCU"},
      {"\\REGISTRY\\MACHINEX\\a", ""},
      {"\\REGISTRY\\USER\\\\a", ""},
      {"\\REGISTRY\\OTHER\\a", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registryDisplayPath(c.kernel), c.shown) << c.kernel;
}

TEST(PlaceFacts, ATasksProgramsAreReadFromItsXml) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Settings><Enabled>true</Enabled></Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>\"C:\\Program Files\\Acme\\up.exe\"</Command>\n"
      "      <Arguments>/run &amp; /quiet &lt;now&gt;</Arguments>\n"
      "    </Exec>\n"
      "    <ComHandler><ClassId>{0000}</ClassId></ComHandler>\n"
      "    <Exec><Command>C:\\x.exe</Command></Exec>\n"
      "    <Exec><Command>C:\\y.exe</Command><Arguments></Arguments></Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(execActionsOfTaskXml(xml), (std::vector<std::string>{"\"C:\\Program Files\\Acme\\up.exe\" /run & /quiet <now>",
                                                                  "C:\\x.exe", "C:\\y.exe"}));
  EXPECT_TRUE(execActionsOfTaskXml("<Task><Actions><Exec><Command>cut").empty());
  EXPECT_TRUE(execActionsOfTaskXml("").empty());
}

TEST(PlaceFacts, StartTypesAndFirewallProfilesAsWords) {
  const std::pair<std::uint32_t, const char*> starts[] = {
      {0, "boot"}, {1, "system"}, {2, "auto"}, {3, "demand"}, {4, "disabled"}, {9, "start 9"}};
  for (const auto& [type, word] : starts) EXPECT_EQ(serviceStartWord(type), word);
  const struct {
    std::optional<std::uint32_t> policy, local;
    const char* state;
  } profiles[] = {
      {std::nullopt, 1u, "on"},
      {std::nullopt, 0u, "off"},
      {0u, 1u, "off (policy)"},
      {1u, 0u, "on (policy)"},
      {std::nullopt, std::nullopt, "not set"},
  };
  for (const auto& p : profiles) EXPECT_EQ(firewallState(p.policy, p.local), p.state);
}

TEST(PlaceFacts, ThumbprintsAreUpperCaseHex) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexOf(bytes, sizeof bytes), "000FA5FF");
  EXPECT_EQ(hexOf(bytes, 0), "");
}

}  // namespace
}  // namespace vk
