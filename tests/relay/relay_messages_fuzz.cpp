// Relay frames as they arrive: decoding never crashes, a frame it refuses
// never yields arguments, and the id of any call it keeps goes back intact.
#include "relay/messages.h"
#include "support/fuzz_check.h"
#include "tools/call_args.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view payload = vk::fuzz::text(data, size);
  const std::optional<vk::InMsg> msg = vk::decodeInMsg(payload);
  if (msg && msg->Args) vk::parseArgs(*msg->Args);
  const std::optional<vk::InMsg> cut = msg ? std::nullopt : vk::unreadableCall(payload);
  if (cut) FUZZ_CHECK(!cut->Args && cut->Type == "call");

  for (const auto& m : {msg, cut}) {
    if (!m) continue;
    vk::OutResult result;
    result.ID = m->ID;
    result.Error = m->Tool;
    const vk::Json back = vk::Json::parse(vk::encodeJson(vk::resultJson(result)), nullptr, false);
    FUZZ_CHECK(back.is_object() && back["id"].is_string());
    FUZZ_CHECK(back["id"].get<std::string>() == vk::fuzz::validUtf8(m->ID));
  }
  return 0;
}
