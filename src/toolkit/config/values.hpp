#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace toolkit {

// One configuration value as a file, a flag or the environment gives it.
// Scalars keep their text ("true", "42", "wss://..."); typing happens when a
// record is decoded, so every source is treated alike.
struct Value {
  enum class Kind { Null, Scalar, List, Map };
  Kind kind = Kind::Null;
  std::string text;          // Scalar
  std::vector<Value> items;  // List

  static Value Scalar(std::string t) { return Value{Kind::Scalar, std::move(t), {}}; }
  static Value Null() { return Value{}; }
  static Value MapMarker() { return Value{Kind::Map, {}, {}}; }
  // "a list", "a map" or "a text", for error messages.
  std::string_view kindName() const;
};

// The keys of a configuration file, flattened: nested maps become
// dot-separated keys ("log.level"), every key in lower case.
using ConfigValues = std::map<std::string, Value, std::less<>>;

// Parses a configuration text of the given format: "yaml"/"yml", "json",
// "toml", "env"/"dotenv". The error says what is wrong and where; it does not
// name the file (the caller does).
base::Result<ConfigValues> ParseConfig(std::string_view format, std::string_view text);
bool IsSupportedConfigFormat(std::string_view format);

// The parsers behind ParseConfig, one file each.
base::Result<ConfigValues> ParseYAMLConfig(std::string_view text);
base::Result<ConfigValues> ParseJSONConfig(std::string_view text);
base::Result<ConfigValues> ParseTOMLConfig(std::string_view text);
base::Result<ConfigValues> ParseDotenvConfig(std::string_view text);

// Stores value under key (lower-cased; dots in key nest like file maps).
void PutConfigValue(ConfigValues& out, std::string_view key, Value value);

// The flattened key of a nested one: "log" and "level" give "log.level".
std::string JoinConfigKey(std::string_view prefix, std::string_view key);

}  // namespace toolkit
