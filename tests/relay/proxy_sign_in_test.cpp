#include "relay/proxy_sign_in.h"

#include <gtest/gtest.h>

#include "tools/base64.h"

namespace vk {
namespace {

TEST(ProxyReplyParse, ReadsStatusChallengesBodyAndWhetherTheConnectionStays) {
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::vector<std::string> challenges;
    std::size_t body;
    bool keeps;
  } cases[] = {
      {"tunnel", "HTTP/1.1 200 Connection established", 200, {}, 0, true},
      {"two schemes, one header each",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
       "proxy-authenticate:  NTLM \r\nContent-Length: 1234",
       407, {"Negotiate", "NTLM"}, 1234, true},
      {"closes", "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nConnection: close", 407, {"NTLM"}, 0, false},
      {"proxy-connection closes", "HTTP/1.1 407 x\r\nProxy-Connection: Keep-Alive, Close", 407, {}, 0, false},
      {"HTTP/1.0 closes unless kept", "HTTP/1.0 407 x\r\nProxy-Authenticate: NTLM", 407, {"NTLM"}, 0, false},
      {"HTTP/1.0 kept alive", "HTTP/1.0 407 x\r\nProxy-Connection: keep-alive", 407, {}, 0, true},
      // Only the close shows where a chunked body ends, for this reader.
      {"chunked body", "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked", 407, {}, 0, false},
      {"unreadable length", "HTTP/1.1 407 x\r\nContent-Length: 12abc", 407, {}, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProxyReply> reply = parseProxyReply(c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->challenges, c.challenges);
    EXPECT_EQ(reply->bodyLength, c.body);
    EXPECT_EQ(reply->keepsConnection, c.keeps);
  }
  for (const char* notHttp : {"", "SSH-2.0-OpenSSH", "HTTP/1.1", "HTTP/1.1 4x7 odd"})
    EXPECT_FALSE(parseProxyReply(notHttp)) << notHttp;
}

ProxyReply challenge(std::vector<std::string> offered, bool keeps = true) {
  ProxyReply reply;
  reply.status = 407;
  reply.challenges = std::move(offered);
  reply.keepsConnection = keeps;
  return reply;
}

ProxyReply status(int code) {
  ProxyReply reply;
  reply.status = code;
  return reply;
}

using Kind = ProxyStep::Kind;

// One reply of a conversation and the step the agent takes after it.
struct Turn {
  ProxyReply reply;
  Kind kind;
  ProxyScheme scheme = ProxyScheme::none;
  std::string challenge = {};
  bool reconnect = false;
};

TEST(ProxySignIn, AnswersEachChallengeInTheSchemeItCan) {
  using namespace std::string_literals;
  const std::string type2 = "NTLMSSP\0\2\0\0\0challenge"s;
  const std::string type2Text = "NTLM " + encodeBase64(type2);
  const struct {
    const char* name;
    bool basicSent;
    bool basicCredentials;
    bool accountSignIn;
    std::vector<Turn> turns;
  } cases[] = {
      {"NTLM: type 1, type 3 on the same connection, then the tunnel",
       false, false, true,
       {{challenge({"NTLM"}), Kind::answer, ProxyScheme::ntlm},
        {challenge({type2Text}), Kind::answer, ProxyScheme::ntlm, type2},
        {status(200), Kind::tunnel}}},
      {"Negotiate is preferred: it takes Kerberos where the domain has it",
       false, false, true,
       {{challenge({"NTLM", "Negotiate", "Basic realm=\"corp\""}), Kind::answer, ProxyScheme::negotiate},
        {challenge({"Negotiate " + encodeBase64("more")}), Kind::answer, ProxyScheme::negotiate, "more"},
        {status(200), Kind::tunnel}}},
      {"a proxy that closes after its first challenge is asked again on a new connection",
       false, false, true,
       {{challenge({"NTLM"}, false), Kind::answer, ProxyScheme::ntlm, "", true},
        {challenge({type2Text}), Kind::answer, ProxyScheme::ntlm, type2},
        {status(200), Kind::tunnel}}},
      {"a bare challenge after the account's answer is a no",
       false, false, true,
       {{challenge({"NTLM"}), Kind::answer, ProxyScheme::ntlm}, {challenge({"NTLM"}), Kind::refused}}},
      {"the exchange cannot go on once the proxy closes its connection",
       false, false, true,
       {{challenge({"NTLM"}), Kind::answer, ProxyScheme::ntlm}, {challenge({type2Text}, false), Kind::refused}}},
      {"the address's user answers Basic when asked",
       false, true, true,
       {{challenge({"Basic realm=\"corp\""}), Kind::answer, ProxyScheme::basic}, {status(200), Kind::tunnel}}},
      {"Basic sent unasked and refused, then the account for NTLM",
       true, true, true,
       {{challenge({"Basic realm=\"corp\"", "NTLM"}), Kind::answer, ProxyScheme::ntlm},
        {challenge({type2Text}), Kind::answer, ProxyScheme::ntlm, type2},
        {status(200), Kind::tunnel}}},
      {"Basic refused twice is not sent a third time", true, true, false,
       {{challenge({"Basic realm=\"corp\""}), Kind::refused}}},
      {"no account sign-in on this system, and no user", false, false, false,
       {{challenge({"NTLM", "Negotiate"}), Kind::refused}}},
      {"a scheme nobody here speaks", false, true, true, {{challenge({"Digest realm=\"corp\""}), Kind::refused}}},
      {"any other refusal", false, true, true, {{status(403), Kind::refused}}},
      {"a token that does not decode is no token", false, false, true,
       {{challenge({"NTLM"}), Kind::answer, ProxyScheme::ntlm}, {challenge({"NTLM ***"}), Kind::refused}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySignInState state;
    state.basicSent = c.basicSent;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      SCOPED_TRACE(i);
      const Turn& t = c.turns[i];
      const ProxyStep step = nextProxyStep(state, t.reply, c.basicCredentials, c.accountSignIn);
      EXPECT_EQ(step.kind, t.kind);
      if (t.kind != Kind::answer) continue;
      EXPECT_EQ(step.scheme, t.scheme);
      EXPECT_EQ(step.challenge, t.challenge);
      EXPECT_EQ(step.reconnect, t.reconnect);
    }
  }
}

TEST(ProxySignIn, GivesUpOnAProxyThatNeverStopsAsking) {
  ProxySignInState state;
  const ProxyReply again = challenge({"Negotiate " + encodeBase64("again")});
  ASSERT_EQ(nextProxyStep(state, challenge({"Negotiate"}), false, true).kind, Kind::answer);
  int answers = 1;
  while (nextProxyStep(state, again, false, true).kind == Kind::answer) ASSERT_LT(++answers, 100);
  EXPECT_LE(answers, 8);
}

}  // namespace
}  // namespace vk
