#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.hpp"

namespace toolkit {

// Log levels; a record is written when its level is at least the logger's.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// Case-insensitive "debug", "info", "warn", "error"; anything else is Info.
Level ParseLogLevel(std::string_view name);

// One key=value attribute of a record.
struct Attr {
  using Val = std::variant<std::string, int64_t, uint64_t, double, bool>;
  std::string key;
  Val value;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const base::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string_view k, I v) : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

// The structured logger the roundtable and relay layers log through:
//
//   toolkit::DefaultLogger()->Info("authenticated with relay", {{"url", url}});
//   log.Warn("relay connection failed, retrying", {{"relay", url}, {"error", err}});
//
// Messages are short lower-case phrases; details go in attributes. Records
// are written whole, one line each, so concurrent callers never interleave
// within a line. Loggers are shared: hold the shared_ptr you were given.
class Logger {
 public:
  virtual ~Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
    if (Enabled(level)) write(level, msg, attrs);
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  virtual bool Enabled(Level level) const = 0;

 protected:
  virtual void write(Level level, std::string_view msg, std::span<const Attr> attrs) = 0;
};

// The process default logger. Until something else is installed it writes
// "2026/03/26 10:00:00 INFO msg key=value" lines (local time) on standard
// error and drops records below INFO. Safe to call from any thread.
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);
// logger, or the process default logger when logger is null.
std::shared_ptr<Logger> LoggerOrDefault(std::shared_ptr<Logger> logger);

// Logging settings as configured (keys log.level, log.format, log.file).
struct LogConfig {
  std::string Level;   // see ParseLogLevel; empty means INFO
  std::string Format;  // "json" for JSON records, anything else for text
  std::string File;    // a file that receives a copy of every record; "" for none
};

// A logger writing records at or above ParseLogLevel(level) to standard
// error and, when file is not empty, also to that file, opened for appending
// and created with permissions 0600. Text records read
//   time=2026-03-26T10:00:00.000Z level=INFO msg="some message" key=value
// with values quoted where they hold spaces or special characters; JSON
// records are one object per line with "time", "level", "msg", then the
// attributes. Fails only when the file cannot be opened (the system's error).
base::Result<std::shared_ptr<Logger>> NewLogger(std::string_view level, std::string_view format,
                                                std::string_view file);

// Record formatting, exposed for tests and benchmarks. time is Unix
// milliseconds, written in the local time zone.
std::string FormatTextRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs);
std::string FormatJSONRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs);
std::string FormatDefaultRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs);

}  // namespace toolkit
