#include <simdjson.h>

#include "toolkit/config/values.hpp"

namespace toolkit {
namespace {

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
    std::string key = JoinConfigKey(prefix, k);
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
