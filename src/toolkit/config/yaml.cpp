#include <yaml-cpp/yaml.h>

#include "toolkit/config/values.hpp"

namespace toolkit {
namespace {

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
    std::string key = JoinConfigKey(prefix, kv.first.IsScalar() ? kv.first.Scalar() : std::string());
    if (kv.second.IsMap()) {
      flattenYAML(kv.second, key, out);
    } else {
      PutConfigValue(out, key, yamlValue(kv.second));
    }
  }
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

}  // namespace toolkit
