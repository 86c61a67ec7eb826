// The optional plain-text log: one time-stamped line per event, appended and
// flushed at once, or nothing at all while no log is open. Lines may be
// written from any thread while another opens or closes the log: each line
// is whole, in the stream that was open when it was written, or dropped.
#pragma once

#include "platform/platform.h"

namespace tolveav::scanlog {

// Opens the log of one initialisation: the `logfile` value when it is set,
// otherwise tolveav.log in baseDirectory when that file already exists. A
// stream left open by an earlier initialisation is replaced, then closed. A
// failed open leaves no log; nothing is reported.
void OpenLog(const char* logfileValue, const char* baseDirectory);

// Closes the log: 0, or -1 when the close failed. The log counts as closed
// either way; with no log open it does nothing and returns 0.
int CloseLog();

bool IsLogOpen();

// Writes "y/m/d h:mm:ss: message" and a line end with one formatted write,
// then flushes. Nothing happens while no log is open.
void WriteLogLine(const char* message);

// Formats the message into a 1000-byte buffer (cut at 999 characters), then
// writes it with WriteLogLine.
void WriteLogLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The clock that stamps each line; tests replace it to fix the time. nullptr
// restores the local clock.
using Clock = bool (*)(platform::LocalTime&);
void SetClockForTesting(Clock clock);

}  // namespace tolveav::scanlog
