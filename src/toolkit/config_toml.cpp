// toml++ is used header-only throughout, so it is included in this one file.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <sstream>

#include "toolkit/config_values.hpp"

namespace toolkit {
namespace {

// Renders a node as text where it can: 0x10 becomes "16", since integers are written back in
// decimal. Array elements are converted recursively and keep their order.
Value tomlValue(const toml::node& n) {
  if (auto s = n.as_string()) return Value::Scalar(s->get());
  if (auto b = n.as_boolean()) return Value::Scalar(b->get() ? "true" : "false");
  if (auto i = n.as_integer()) return Value::Scalar(std::to_string(i->get()));
  if (auto arr = n.as_array()) {
    Value v{Value::Kind::List, {}, {}};
    for (const auto& el : *arr) v.items.push_back(tomlValue(el));
    return v;
  }
  // Reached for tables inside arrays, because flattenTOML descends into the others itself. Their
  // contents are not kept, just the marker.
  if (n.is_table()) return Value::MapMarker();
  // Floats, dates and times keep the text toml++ writes for them.
  std::ostringstream os;
  n.visit([&](const auto& leaf) { os << leaf; });
  return Value::Scalar(os.str());
}

// Joins nested table names with dots: port = 80 under [server] is stored as server.port with the
// text "80". An empty table leaves no entry, and an array of tables is stored as one list.
void flattenTOML(const toml::table& table, const std::string& prefix, ConfigValues& out) {
  for (const auto& [k, node] : table) {
    std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (auto sub = node.as_table()) {
      flattenTOML(*sub, key, out);
    } else {
      PutConfigValue(out, key, tomlValue(node));
    }
  }
}

}  // namespace

base::Result<ConfigValues> ParseTOMLConfig(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // toml++ already counts lines and columns from 1, so the position is shown unadjusted.
    const auto& at = e.source().begin;
    return base::Fail("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                      std::string(e.description()));
  }
  ConfigValues out;
  flattenTOML(table, "", out);
  return out;
}

}  // namespace toolkit
