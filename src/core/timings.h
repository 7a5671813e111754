#pragma once
// Every duration the agent uses, in one record. Production uses the defaults;
// tests hand the App a shortened copy so nothing waits for real minutes.
#include <algorithm>
#include <chrono>

namespace vk {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

struct Timings {
  // Session lifetime.
  Duration limitTick = 15s;
  Duration waitingLimit = 30min;
  Duration pairedLimit = 4h;
  Duration goodbyePause = 1500ms;
  // What the calls left running is shown at the end; the agent waits this
  // long at most for the customer to choose, and leaves sooner when the page
  // has not asked for the state for the quiet limit (it polls every second).
  Duration leftChoiceLimit = 3min;
  Duration pageQuietLimit = 15s;
  Duration leftCheckPause = 200ms;
  // How long the end waits for the session record to reach the disk.
  Duration recordCloseLimit = 5s;
  // A closed console window, a logoff or a shutdown ends the process about
  // five seconds after it comes: the calls' and the record's waits share
  // this much of it.
  Duration signalEndLimit = 4s;
  // How often the ended programs that the agent took in from the calls are
  // collected: a walk of the process table, kept off the limit ticks, which
  // tests make short.
  Duration orphanCollectInterval = 15s;

  // Relay link. The reconnection delay is counted in steps of 1, 2, 4, 8, 16;
  // one step lasts reconnectStep, and the console names the step in seconds.
  Duration reconnectStep = 1s;
  Duration dialTimeout = 20s;
  Duration keepAliveInterval = 25s;
  Duration idleLimit = 70s;
  Duration pingWriteTimeout = 10s;
  Duration sendTimeout = 30s;
  // The last word to a relay that has stopped reading must not hold up the
  // customer's disconnect: past this the link is dropped without it.
  Duration byeWriteLimit = 3s;
  // A relay that never answers our close frame must not hold up the end.
  Duration closeHandshakeTimeout = 5s;

  // Consent prompts.
  Duration pairPrompt = 110s;
  Duration commandPrompt = 90s;

  // Control page. The read limit covers the wait for a request, its header
  // and its small body; the write limit each reply, so a client that never
  // reads cannot hold a connection.
  Duration readHeaderTimeout = 10s;
  Duration pageWriteTimeout = 10s;
  // After a failed accept (such as too many open files), so the listener does
  // not spin on the same error.
  Duration acceptRetryPause = 100ms;
  // How long a link that opens the page is good for, unused: the browser's
  // is sent through a file and used at once; the console's waits for a
  // customer who opens it by hand, so it outlasts any session.
  Duration browserLinkLifetime = 2min;
  Duration consoleLinkLifetime = 5h;

  // Tools.
  Duration killGrace = 3s;
  Duration drainLimit = 3s;
  Duration systemInfoTimeout = 45s;
  Duration captureTimeout = 30s;
  // Asking which window is in front, for a screenshot's label.
  Duration foregroundLookupLimit = 1s;
  // The reading of the places a session may change, at the pairing (the first
  // call waits for it) and at the end (the end screen waits for it).
  Duration placesReadLimit = 5s;
  // A change stamped this little before a call's start, and inside no call,
  // is that call's: where the system's stamps lag its write clock (a file
  // system coarser than the system's tick).
  Duration placesWrittenSlack = 20ms;
  // A file just written is held for a moment by a real-time scanner that
  // opened it: its swap over the old one is tried again every pause, for at
  // most the limit.
  Duration fileBusyLimit = 2s;
  Duration fileBusyPause = 50ms;

  // Resident mode: a technician action after a longer quiet spell is announced.
  Duration noticeQuietSpell = 5min;
};

// How long the end waits for the calls it cut short (counted from the end)
// and then for the record to reach the disk. When the system holds the
// process only for a moment, both fit in that moment together.
struct RecordCloseWaits {
  Duration calls;
  Duration disk;
};
inline RecordCloseWaits recordCloseWaits(const Timings& t, bool heldBySystem) {
  RecordCloseWaits waits{t.killGrace + t.drainLimit, t.recordCloseLimit};
  if (!heldBySystem) return waits;
  waits.calls = std::min(waits.calls, t.signalEndLimit / 2);
  waits.disk = std::min(waits.disk, t.signalEndLimit - waits.calls);
  return waits;
}

}  // namespace vk
