#include "toolkit/config/values.hpp"

#include "base/ascii.hpp"

namespace toolkit {

std::string_view Value::kindName() const {
  switch (kind) {
    case Kind::Null: return "nothing";
    case Kind::Scalar: return "a text";
    case Kind::List: return "a list";
    case Kind::Map: return "a map";
  }
  return "a value";
}

void PutConfigValue(ConfigValues& out, std::string_view key, Value value) {
  out.insert_or_assign(base::LowerASCII(key), std::move(value));
}

bool IsSupportedConfigFormat(std::string_view f) {
  return f == "yaml" || f == "yml" || f == "json" || f == "toml" || f == "env" || f == "dotenv";
}

base::Result<ConfigValues> ParseConfig(std::string_view format, std::string_view text) {
  if (format == "yaml" || format == "yml") return ParseYAMLConfig(text);
  if (format == "json") return ParseJSONConfig(text);
  if (format == "toml") return ParseTOMLConfig(text);
  if (format == "env" || format == "dotenv") return ParseDotenvConfig(text);
  return base::Fail("unsupported config type " + std::string(format));
}

std::string JoinConfigKey(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
}

}  // namespace toolkit
