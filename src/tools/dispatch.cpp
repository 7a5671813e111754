#include "tools/dispatch.h"

#include "core/app.h"
#include "core/text.h"

namespace vk {

// Placeholder until the tools land: every name is unknown.
Result<Payload> execTool(App&, const std::string& tool, std::string_view) {
  return fail("agent không hỗ trợ thao tác " + quotedText(tool));
}

std::string describeCall(App&, const std::string&, std::string_view) { return ""; }

}  // namespace vk
