#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/notifier.hpp"
#include "toolkit/log/logger.hpp"

namespace qvtest {

// One record as a capturing logger kept it; attribute values as text.
struct LogRecord {
  toolkit::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;

  // The value of the attribute, "" when absent.
  std::string attr(std::string_view key) const {
    for (const auto& [k, v] : attrs)
      if (k == key) return v;
    return {};
  }
  // Level, message and attributes on one line, for failure messages and
  // for searching everything that was logged.
  std::string line() const {
    std::string out(toolkit::LevelName(level));
    out += ' ';
    out += msg;
    for (const auto& [k, v] : attrs) out += " " + k + "=" + v;
    return out;
  }
};

// Keeps every record at every level.
class CaptureLogger : public toolkit::Logger {
 public:
  std::vector<LogRecord> records;
  // Notified on each record, for a task on the logging io thread to wait on.
  Notifier written;

  bool Enabled(toolkit::Level) const override { return true; }
  std::vector<LogRecord> withMessage(std::string_view msg) const {
    std::vector<LogRecord> out;
    for (const auto& r : records)
      if (r.msg == msg) out.push_back(r);
    return out;
  }

 protected:
  void write(toolkit::Level level, std::string_view msg, std::span<const toolkit::Attr> attrs) override {
    LogRecord r{level, std::string(msg), {}};
    for (const auto& a : attrs) {
      std::string text = std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              return v;
            } else if constexpr (std::is_same_v<V, bool>) {
              return v ? "true" : "false";
            } else {
              return std::to_string(v);
            }
          },
          a.value);
      r.attrs.emplace_back(a.key, std::move(text));
    }
    records.push_back(std::move(r));
    written.notify();
  }
};

}  // namespace qvtest
