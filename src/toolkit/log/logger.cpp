#include "toolkit/log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/ascii.hpp"
#include "base/civil_time.hpp"
#include "base/json_writer.hpp"
#include "base/oserror.hpp"
#include "base/quote.hpp"

namespace toolkit {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Level ParseLogLevel(std::string_view name) {
  std::string up = base::UpperASCII(name);
  if (up == "DEBUG") return Level::Debug;
  if (up == "WARN") return Level::Warn;
  if (up == "ERROR") return Level::Error;
  return Level::Info;
}

namespace {

// The local calendar of a time in Unix milliseconds, and the milliseconds.
struct LocalTime {
  base::CivilTime civil;
  int millis = 0;
};

LocalTime localTime(int64_t unixMillis) {
  int64_t secs = unixMillis / 1000;
  int millis = static_cast<int>(unixMillis % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  return LocalTime{base::CivilLocal(secs), millis};
}

std::string rfc3339Millis(int64_t unixMillis) {
  LocalTime lt = localTime(unixMillis);
  std::string out;
  base::AppendRFC3339Millis(out, lt.civil, lt.millis);
  return out;
}

// Text values are quoted when they are empty or hold a space, "=", a quote,
// a control character, or anything not printable or not valid UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    size_t len;
    int32_t r = base::DecodeRune(s, i, len);
    if (r < 0 || !base::IsPrintRune(r)) return true;
    i += len;
  }
  return false;
}

void appendTextValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

std::string scalarText(const Attr::Val& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
          return fmt::format("{}", x);
        } else {
          return std::to_string(x);
        }
      },
      v);
}

void appendTextAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    appendTextValue(out, a.key);
    out += '=';
    appendTextValue(out, scalarText(a.value));
  }
}

void appendJSONValue(base::JSONWriter& w, const Attr::Val& v) {
  if (auto s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (auto d = std::get_if<double>(&v); d && !std::isfinite(*d)) {
    w.String(scalarText(v));
  } else {
    w.Raw(scalarText(v));
  }
}

// Writes preformatted lines to a file descriptor opened by the logger.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log line that cannot be written is dropped
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

enum class RecordFormat { Default, Text, JSON };

class SinkLogger final : public Logger {
 public:
  SinkLogger(Level min, RecordFormat format, std::vector<spdlog::sink_ptr> sinks)
      : min_(min), format_(format), out_(std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end())) {
    out_->set_level(spdlog::level::trace);
    out_->flush_on(spdlog::level::trace);
    for (auto& s : out_->sinks())
      s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  }

  bool Enabled(Level level) const override { return static_cast<int>(level) >= static_cast<int>(min_); }

 protected:
  void write(Level level, std::string_view msg, std::span<const Attr> attrs) override {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string line;
    switch (format_) {
      case RecordFormat::Default: line = FormatDefaultRecord(now, level, msg, attrs); break;
      case RecordFormat::Text: line = FormatTextRecord(now, level, msg, attrs); break;
      case RecordFormat::JSON: line = FormatJSONRecord(now, level, msg, attrs); break;
    }
    out_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  Level min_;
  RecordFormat format_;
  std::shared_ptr<spdlog::logger> out_;
};

std::mutex& defaultMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}

}  // namespace

std::string FormatTextRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string out = "time=" + rfc3339Millis(unixMillis) + " level=" + std::string(LevelName(level)) + " msg=";
  appendTextValue(out, msg);
  appendTextAttrs(out, attrs);
  return out;
}

std::string FormatJSONRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs) {
  base::JSONWriter w;
  // DEL is escaped too, so that a record never carries a raw control byte.
  w.EscapeAlso("\x7f");
  base::JSONObject o(w);
  o.String("time", rfc3339Millis(unixMillis));
  o.String("level", LevelName(level));
  o.String("msg", msg);
  for (const auto& a : attrs) appendJSONValue(o.Key(a.key), a.value);
  o.Close();
  return w.Take();
}

std::string FormatDefaultRecord(int64_t unixMillis, Level level, std::string_view msg, std::span<const Attr> attrs) {
  std::string out;
  base::AppendLogTime(out, localTime(unixMillis).civil);
  out += ' ';
  out += LevelName(level);
  out += ' ';
  out += msg;
  appendTextAttrs(out, attrs);
  return out;
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(defaultMutex());
  auto& slot = defaultSlot();
  if (!slot) {
    slot = std::make_shared<SinkLogger>(Level::Info, RecordFormat::Default,
                                        std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
  return slot;
}

std::shared_ptr<Logger> LoggerOrDefault(std::shared_ptr<Logger> logger) {
  return logger ? logger : DefaultLogger();
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(defaultMutex());
  defaultSlot() = std::move(logger);
}

base::Result<std::shared_ptr<Logger>> NewLogger(std::string_view level, std::string_view format,
                                                std::string_view file) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  if (!file.empty()) {
    std::string path(file);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::OsError("open", path, errno));
    sinks.push_back(std::make_shared<FdSink>(fd));
  }
  RecordFormat rf = format == "json" ? RecordFormat::JSON : RecordFormat::Text;
  return std::shared_ptr<Logger>(std::make_shared<SinkLogger>(ParseLogLevel(level), rf, std::move(sinks)));
}

}  // namespace toolkit
