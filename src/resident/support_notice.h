#pragma once
#include <string>

namespace vk {

class App;

// Resident mode: tells the customer that a technician is at work. The first
// call opens the control page; a call after a quiet spell longer than
// Timings::noticeQuietSpell shows a desktop notice. Does nothing in ordinary
// mode or when "VK_NO_NOTICE" is "1". Called at the start of every tool call.
void maybeSupportNotice(App& app);

// The notice's text for the technician's name.
std::string supportNoticeText(const std::string& operatorName);

}  // namespace vk
