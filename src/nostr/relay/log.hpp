#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nostr {

// Writes one line of the process's standard log: "YYYY/MM/DD hh:mm:ss " in
// local time, then the message, then a newline unless it already ends in one.
// It goes to standard error unless a test redirected it.
void StandardLog(std::string_view message);

// The protocol layer's diagnostic loggers. Both discard what they are given
// unless a sink is installed; lines carry the prefixes "[tavlink][info] " and
// "[tavlink][debug] " followed by the date and time.
void InfoLog(std::string_view message);
void DebugLog(std::string_view message);

using LogSink = std::function<void(std::string_view line)>;
// Redirect the standard log (nullptr restores standard error) or install a sink
// for the diagnostic loggers (nullptr discards again). Call from the io thread
// or before any session starts.
void SetStandardLogSink(LogSink sink);
void SetInfoLogSink(LogSink sink);
void SetDebugLogSink(LogSink sink);

// The local date and time in the standard log's form, with the trailing blank.
std::string LogTimestamp();

}  // namespace nostr
