#include "relay/messages.h"

#include <gtest/gtest.h>

#include "core/build_settings.h"
#include "support/fake_platform.h"
#include "support/relay_fixtures.h"

namespace vk {
namespace {

using test::RecordingConnection;

class HelloPlatform : public test::FakePlatform {
 public:
  std::string hostName() override { return "PC-01"; }
  std::string accountName() override { return "PC-01\\an"; }
  std::string osName() override { return "Windows"; }
  std::string archName() override { return "amd64"; }
};

class HelloTest : public ::testing::Test {
 protected:
  HelloPlatform platform;
  CapturedConsole console;
  std::unique_ptr<App> app = newApp("ws://127.0.0.1:1/agent/connect", platform, console);

  std::string hello() {
    RecordingConnection conn;
    EXPECT_TRUE(send(conn, helloMessage(*app)).ok());
    return conn.frames().at(0);
  }
};

TEST_F(HelloTest, OrdinaryFirstHelloHasNeitherEnrollNorResume) {
  platform.elevated = false;
  EXPECT_EQ(hello(),
            std::string(R"({"arch":"amd64","elevated":false,"hostname":"PC-01","os":"Windows",)") +
                R"("type":"hello","username":"PC-01\\an","version":")" + build::version + R"("})");
}

TEST_F(HelloTest, HelloAfterAWelcomeResumesWithItsCodeAndToken) {
  platform.elevated = true;
  {
    std::lock_guard lock(app->mu);
    app->code = "AB12CD34";
    app->resumeToken = "tok";
  }
  EXPECT_EQ(
      hello(),
      std::string(R"({"arch":"amd64","elevated":true,"hostname":"PC-01","os":"Windows",)") +
          R"("resume":{"code":"AB12CD34","token":"tok"},"type":"hello","username":"PC-01\\an",)" +
          R"("version":")" + build::version + R"("})");
}

TEST_F(HelloTest, ResumeNeedsBothCodeAndToken) {
  {
    std::lock_guard lock(app->mu);
    app->code = "AB12CD34";
  }
  EXPECT_EQ(hello().find("resume"), std::string::npos);
}

TEST_F(HelloTest, ResidentHelloEnrollsBetweenElevatedAndHostname) {
  platform.elevated = false;
  app->unattended = true;
  app->enrollSecret = "s3cret";
  app->machineID = "0123abcd";
  app->machineName = "Tiệm Lan";
  {
    std::lock_guard lock(app->mu);
    app->code = "AB12CD34";
    app->resumeToken = "tok";
  }
  EXPECT_EQ(hello(),
            std::string(R"({"arch":"amd64","elevated":false,)") +
                R"("enroll":{"machine_id":"0123abcd","name":"Tiệm Lan","secret":"s3cret"},)" +
                R"("hostname":"PC-01","os":"Windows","resume":{"code":"AB12CD34","token":"tok"},)" +
                R"("type":"hello","username":"PC-01\\an","version":")" + build::version + R"("})");
}

TEST(ResultWireForm, RecordFieldsInOrderWithTheWireEscapes) {
  struct Case {
    const char* name;
    OutResult result;
    std::string wire;
  };
  OutResult html;
  html.ID = "c1";
  html.OK = true;
  html.Data = Json{{"text", "<b>Tom & Jerry</b>"}};
  OutResult invalid;
  invalid.ID = "c2";
  invalid.OK = true;
  invalid.Data = Json{{"stdout", std::string("a\xff"
                                             "b\xe2\x80\xa8"
                                             "c")}};
  OutResult refused;
  refused.ID = "c3";
  refused.Error = "Khách đã từ chối thao tác này.";
  refused.ErrorCode = "declined";
  OutResult noPayload;
  noPayload.ID = "c4";
  noPayload.OK = true;
  OutResult emptyPayload;
  emptyPayload.ID = "c5";
  emptyPayload.OK = true;
  emptyPayload.Data = Json::object();
  OutResult written;
  written.ID = "c6";
  written.OK = true;
  written.Data = Json{{"content", writtenJson(R"("\u003cb\u003e")")}, {"size", 3}};

  const Case cases[] = {
      {"html is escaped", html,
       R"({"type":"result","id":"c1","ok":true,"data":{"text":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e"}})"},
      {"invalid UTF-8 and U+2028", invalid,
       R"({"type":"result","id":"c2","ok":true,"data":{"stdout":"a\ufffdb\u2028c"}})"},
      {"failure has error and code, no data", refused,
       R"({"type":"result","id":"c3","ok":false,"error":"Khách đã từ chối thao tác này.","error_code":"declined"})"},
      {"no payload, no data key", noPayload, R"({"type":"result","id":"c4","ok":true})"},
      {"empty payload is still written", emptyPayload,
       R"({"type":"result","id":"c5","ok":true,"data":{}})"},
      {"a text its tool wrote out goes as it stands", written,
       R"({"type":"result","id":"c6","ok":true,"data":{"content":"\u003cb\u003e","size":3}})"},
  };
  for (const Case& c : cases) {
    RecordingConnection conn;
    ASSERT_TRUE(send(conn, c.result).ok());
    EXPECT_EQ(conn.frames().at(0), c.wire) << c.name;
    EXPECT_EQ(encodeResult(c.result), encodeJson(resultJson(c.result))) << c.name;
  }
}

TEST(OtherOutgoingMessages, PairResponseAndByeAreSortedMaps) {
  RecordingConnection conn;
  ASSERT_TRUE(send(conn, pairResponseMessage("p<1>", true)).ok());
  ASSERT_TRUE(send(conn, byeMessage()).ok());
  EXPECT_EQ(conn.frames(), (std::vector<std::string>{
                               R"({"approved":true,"id":"p\u003c1\u003e","type":"pair_response"})",
                               R"({"type":"bye"})"}));
}

struct DecodeCase {
  const char* name;
  std::string payload;
  std::optional<InMsg> expected;  // empty: the frame is ignored
};

InMsg msg(std::string type) {
  InMsg m;
  m.Type = std::move(type);
  return m;
}

InMsg withReason(std::string type, std::string reason) {
  InMsg m = msg(std::move(type));
  m.Reason = std::move(reason);
  return m;
}

InMsg withArgs(std::string raw) {
  InMsg m = msg("call");
  m.Args = std::move(raw);
  return m;
}

TEST(DecodeInMsg, ReadingRules) {
  InMsg welcome = msg("welcome");
  welcome.Code = "AB12CD34";
  welcome.ResumeToken = "t0k";
  welcome.Paired = true;
  welcome.Operator = "Minh";
  InMsg call = msg("call");
  call.ID = "c1";
  call.Tool = "run_command";
  call.Args = R"({ "command" : "dir",  "cwd": ["}", "\""] })";
  InMsg replaced = msg("welcome");
  replaced.Code =
      "A\xEF\xBF\xBD"
      "B";
  InMsg escaped = withReason("end", "a\"b\\}");
  InMsg lone = msg("call");
  lone.ID = "c\xEF\xBF\xBD";
  lone.Tool = "read_file";
  lone.Args = R"({"path":"\ufffd\ud83d\ude00\ufffdx"})";
  InMsg pairedSurrogates = msg("welcome");
  pairedSurrogates.Code = "\xF0\x9F\x98\x80";

  // A name and a code are cut where they arrive, in code points: the page and
  // the console show them again and again.
  const auto named = [](const std::string& name, const std::string& code) {
    InMsg m = msg("welcome");
    m.Operator = name;
    m.Code = code;
    return m;
  };
  const auto welcomeText = [](const std::string& name, const std::string& code) {
    return R"({"type":"welcome","operator":")" + name + R"(","code":")" + code + R"("})";
  };
  const std::string name200 = std::string(199, 'a') + "ễ";
  const std::string code32 = std::string(31, 'A') + "9";
  const std::string huge(4 * 1024 * 1024, 'x');

  std::string deep =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"type":"end"})";
  std::string deepInvalid = std::string(100000, '[');

  const DecodeCase cases[] = {
      {"every field",
       R"({"type":"welcome","code":"AB12CD34","resume_token":"t0k","paired":true,"operator":"Minh"})",
       welcome},
      {"args kept byte for byte",
       R"({"id":"c1","type":"call","tool":"run_command","args":{ "command" : "dir",  "cwd": ["}", "\""] }})",
       call},
      {"key case ignored, last key wins", R"({"type":"x","TYPE":"end"})", msg("end")},
      {"last key wins the other way round", R"({"TYPE":"end","type":"x"})", msg("x")},
      {"value case kept", R"({"type":"END"})", msg("END")},
      {"reason kept as sent", R"({"Reason":"EXPIRED","tYpE":"end"})", withReason("end", "EXPIRED")},
      {"null leaves a text as it was", R"({"type":"end","type":null})", msg("end")},
      {"null leaves a boolean empty", R"({"type":"welcome","paired":null})", msg("welcome")},
      {"unknown keys ignored, braces in texts",
       R"({"extra":{"deep":[1,{"s":"}]"}]},"type":"end","reason":"expired"})",
       withReason("end", "expired")},
      {"escapes in texts", R"({"reason":"a\"b\\}","type":"end"})", escaped},
      {"white space around the object", " \r\n\t{ \"type\" : \"end\" } \n", msg("end")},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"type\":\"welcome\",\"code\":\"A\xff"
       "B\"}",
       replaced},
      {"lone surrogate escapes become U+FFFD, a pair stays",
       R"({"type":"call","id":"c\ud83d","tool":"read_file","args":{"path":"\udc00\ud83d\ude00\ud83dx"}})",
       lone},
      {"a surrogate pair", R"({"type":"welcome","code":"\ud83d\ude00"})", pairedSurrogates},
      {"args as a text", R"({"type":"call","args":"text"})", withArgs("\"text\"")},
      {"args as a number", R"({"type":"call","args":-1.5e3})", withArgs("-1.5e3")},
      {"args as null", R"({"type":"call","args":null})", withArgs("null")},
      {"nesting is not a danger", deep, msg("end")},
      {"name and code at their limits", welcomeText(name200, code32), named(name200, code32)},
      {"name and code past their limits", welcomeText(name200 + "b", code32 + "B"),
       named(name200 + "…", code32 + "…")},
      {"name and code of megabytes", welcomeText(huge, huge),
       named(std::string(200, 'x') + "…", std::string(32, 'x') + "…")},
      {"paired as a text", R"({"type":"welcome","paired":"true"})", std::nullopt},
      {"paired as a number", R"({"type":"welcome","paired":1})", std::nullopt},
      {"type as a number", R"({"type":5})", std::nullopt},
      {"code as an object", R"({"type":"welcome","code":{}})", std::nullopt},
      {"pong", "pong", std::nullopt},
      {"pong in capitals", "PONG", std::nullopt},
      {"pong after a space", " pong", std::nullopt},
      {"an array", R"([{"type":"end"}])", std::nullopt},
      {"a text", R"("end")", std::nullopt},
      {"null", "null", std::nullopt},
      {"two objects", R"({"type":"end"} {"type":"end"})", std::nullopt},
      {"cut short", R"({"type":"end")", std::nullopt},
      {"empty", "", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"type\":\"end\"}", std::nullopt},
      {"deep and unclosed", deepInvalid, std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    const std::optional<InMsg> got = decodeInMsg(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (!got) continue;
    const InMsg& want = *c.expected;
    EXPECT_EQ(got->Type, want.Type) << c.name;
    EXPECT_EQ(got->ID, want.ID) << c.name;
    EXPECT_EQ(got->Code, want.Code) << c.name;
    EXPECT_EQ(got->ResumeToken, want.ResumeToken) << c.name;
    EXPECT_EQ(got->Paired, want.Paired) << c.name;
    EXPECT_EQ(got->Operator, want.Operator) << c.name;
    EXPECT_EQ(got->Reason, want.Reason) << c.name;
    EXPECT_EQ(got->Tool, want.Tool) << c.name;
    EXPECT_EQ(got->Args, want.Args) << c.name;
  }
}

TEST(UnreadableCall, ACallFrameThatDoesNotDecodeStillShowsItsId) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> id, tool;  // id empty: no call to answer
  };
  const Case cases[] = {
      {"a member of the wrong type", R"({"type":"call","id":"c1","tool":7})", "c1", ""},
      {"keys in any case", R"({"TYPE":"call","Id":"c2","Tool":"read_file","paired":"yes"})", "c2",
       "read_file"},
      {"cut short", R"({"type":"call","id":"c3","tool":"list_dir","args":{"path":)", "c3",
       "list_dir"},
      {"something after the object", R"({"type":"call","id":"c4"} {"type":"end"})", "c4", ""},
      {"nested ids are not the call's", R"({"type":"call","args":{"id":"x"},"tool":1})",
       std::nullopt, std::nullopt},
      {"an id that is no text", R"({"type":"call","id":5,"tool":1})", std::nullopt, std::nullopt},
      {"cut inside the id", R"({"type":"call","id":"c5)", std::nullopt, std::nullopt},
      {"not a call", R"({"type":"pair_request","id":"p1","paired":1})", std::nullopt, std::nullopt},
      {"a call type in capitals", R"({"type":"CALL","id":"c6","tool":1})", std::nullopt,
       std::nullopt},
      {"not an object", R"(["call","c7"])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(decodeInMsg(c.payload)) << c.name;
    const std::optional<InMsg> got = unreadableCall(c.payload);
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Type, "call") << c.name;
    EXPECT_EQ(got->ID, *c.id) << c.name;
    EXPECT_EQ(got->Tool, *c.tool) << c.name;
    EXPECT_FALSE(got->Args) << c.name;
  }
}

}  // namespace
}  // namespace vk
