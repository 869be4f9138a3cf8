#include "toolkit/config/values.hpp"

#include "base/ascii.hpp"

#include <yaml-cpp/yaml.h>

#include <simdjson.h>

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

namespace {

std::string joinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// ---- YAML

Value yamlValue(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return Value::Scalar(n.Scalar());
    case YAML::NodeType::Sequence: {
      Value v{Value::Kind::List, {}, {}};
      for (const auto& item : n) v.items.push_back(yamlValue(item));
      return v;
    }
    case YAML::NodeType::Map: return Value::MapMarker();
    default: return Value::Null();
  }
}

void flattenYAML(const YAML::Node& map, const std::string& prefix, ConfigValues& out) {
  for (const auto& kv : map) {
    std::string key = joinKey(prefix, kv.first.IsScalar() ? kv.first.Scalar() : std::string());
    if (kv.second.IsMap()) {
      flattenYAML(kv.second, key, out);
    } else {
      PutConfigValue(out, key, yamlValue(kv.second));
    }
  }
}

// ---- JSON

using simdjson::error_code;
namespace od = simdjson::ondemand;

// Nesting beyond this is refused rather than recursed into, so a hostile
// file cannot exhaust the stack.
constexpr int kMaxJSONDepth = 256;

error_code jsonValue(od::value v, const std::string& key, ConfigValues* out, Value* item, int depth);

error_code jsonObject(od::object obj, const std::string& prefix, ConfigValues& out, int depth) {
  for (auto field : obj) {
    std::string_view k;
    if (auto err = field.unescaped_key().get(k)) return err;
    std::string key = joinKey(prefix, k);
    od::value v;
    if (auto err = field.value().get(v)) return err;
    if (auto err = jsonValue(v, key, &out, nullptr, depth)) return err;
  }
  return simdjson::SUCCESS;
}

// Walks one value, validating all of it: either stores it under key in out,
// or (for list elements) returns it in item.
error_code jsonValue(od::value v, const std::string& key, ConfigValues* out, Value* item, int depth) {
  if (++depth > kMaxJSONDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto err = v.type().get(t)) return err;
  Value result;
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return err;
      if (out) return jsonObject(obj, key, *out, depth);
      ConfigValues ignored;  // a map inside a list is validated, not kept
      if (auto err = jsonObject(obj, "", ignored, depth)) return err;
      result = Value::MapMarker();
      break;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return err;
      result.kind = Value::Kind::List;
      for (auto el : arr) {
        od::value ev;
        if (auto err = el.get(ev)) return err;
        Value child;
        if (auto err = jsonValue(ev, key, nullptr, &child, depth)) return err;
        result.items.push_back(std::move(child));
      }
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return err;
      result = Value::Scalar(std::string(s));
      break;
    }
    case od::json_type::number: {
      std::string_view raw = v.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
      std::string text(raw);
      od::number num;
      if (auto err = v.get_number().get(num)) return err;
      result = Value::Scalar(std::move(text));
      break;
    }
    case od::json_type::boolean: {
      bool b;
      if (auto err = v.get_bool().get(b)) return err;
      result = Value::Scalar(b ? "true" : "false");
      break;
    }
    case od::json_type::null: {
      bool isNull = false;
      if (auto err = v.is_null().get(isNull)) return err;
      if (!isNull) return simdjson::N_ATOM_ERROR;
      break;
    }
  }
  if (item) {
    *item = std::move(result);
  } else {
    PutConfigValue(*out, key, std::move(result));
  }
  return simdjson::SUCCESS;
}

// 1-based line and column of the byte at offset.
std::string where(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

}  // namespace

base::Result<ConfigValues> ParseYAMLConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string msg = e.msg;
    if (!e.mark.is_null())
      msg = "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " + msg;
    return base::Fail(msg);
  }
  ConfigValues out;
  if (!root || root.IsNull()) return out;  // an empty file sets nothing
  if (!root.IsMap()) return base::Fail("the top level is not a mapping of keys to values");
  try {
    flattenYAML(root, "", out);
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

base::Result<ConfigValues> ParseJSONConfig(std::string_view text) {
  simdjson::padded_string padded(text.data(), text.size());
  od::parser parser;
  od::document doc;
  auto fail = [&](error_code err) -> base::Result<ConfigValues> {
    std::string msg = simdjson::error_message(err);
    const char* loc = nullptr;
    // A location at the very start says nothing; only a later one is shown.
    if (!doc.current_location().get(loc) && loc > padded.data() && loc <= padded.data() + text.size())
      msg = where(text, static_cast<size_t>(loc - padded.data())) + ": " + msg;
    return base::Fail(msg);
  };
  if (auto err = parser.iterate(padded).get(doc)) return base::Fail(simdjson::error_message(err));
  od::json_type t;
  if (auto err = doc.type().get(t)) return fail(err);
  if (t != od::json_type::object) return base::Fail("the top level is not an object");
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return fail(err);
  ConfigValues out;
  if (auto err = jsonObject(obj, "", out, 0)) return fail(err);
  const char* loc = nullptr;
  auto atEnd = doc.current_location();
  if (atEnd.error() != simdjson::OUT_OF_BOUNDS) {
    if (!std::move(atEnd).get(loc))
      return base::Fail(where(text, static_cast<size_t>(loc - padded.data())) + ": unexpected text after the top-level object");
    return base::Fail("unexpected text after the top-level object");
  }
  return out;
}

}  // namespace toolkit
