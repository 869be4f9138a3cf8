#include "nostr/relay/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/civil_time.hpp"

namespace nostr {
namespace {

// Guards the three sinks and is held while a sink runs, so lines do not interleave. A sink must
// not log or replace a sink itself: the mutex is not recursive.
std::mutex sinkMu;
LogSink& standardSink() {
  static LogSink s;
  return s;
}
LogSink& infoSink() {
  static LogSink s;
  return s;
}
LogSink& debugSink() {
  static LogSink s;
  return s;
}

std::string line(std::string_view prefix, std::string_view message) {
  std::string out(prefix);
  out += LogTimestamp();
  out += message;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

void emit(LogSink& sink, std::string_view prefix, std::string_view message, bool toStderr) {
  std::lock_guard lock(sinkMu);
  // Tested before formatting, so a discarded message costs no timestamp or string.
  if (!sink && !toStderr) return;
  auto text = line(prefix, message);
  if (sink)
    sink(text);
  else
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::string LogTimestamp() {
  std::string out;
  base::AppendLogTime(out, base::CivilLocal(std::time(nullptr)));
  out += ' ';
  return out;
}

void StandardLog(std::string_view message) { emit(standardSink(), "", message, true); }
void InfoLog(std::string_view message) { emit(infoSink(), "[tavlink][info] ", message, false); }
void DebugLog(std::string_view message) { emit(debugSink(), "[tavlink][debug] ", message, false); }

void SetStandardLogSink(LogSink sink) {
  std::lock_guard lock(sinkMu);
  standardSink() = std::move(sink);
}
void SetInfoLogSink(LogSink sink) {
  std::lock_guard lock(sinkMu);
  infoSink() = std::move(sink);
}
void SetDebugLogSink(LogSink sink) {
  std::lock_guard lock(sinkMu);
  debugSink() = std::move(sink);
}

}  // namespace nostr
