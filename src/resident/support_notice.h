#pragma once
#include <cstddef>
#include <string>

namespace vk {

class App;

// Resident mode: tells the customer that a technician is at work. The first
// call opens the control page; a call after a quiet spell longer than
// Timings::noticeQuietSpell shows a desktop notice. Does nothing in ordinary
// mode or when "VK_NO_NOTICE" is "1". Called at the start of every tool call.
void maybeSupportNotice(App& app);

// Resident mode, at the end: tells the customer that the session added
// something to the machine (a service, a program, an account…) and where the
// record lists it. Does nothing in ordinary mode or with "VK_NO_NOTICE".
void maybeChangesNotice(App& app, std::size_t added);
std::string changesNoticeText(std::size_t added);

// The notice's text for the technician's name.
std::string supportNoticeText(const std::string& operatorName);

}  // namespace vk
