#include "cli/command.hpp"

namespace quorvell::cli {

std::string_view ValueName(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::String:
      return flag.repeatable ? "strings" : "string";
    case FlagKind::Bool:
      return "";
    case FlagKind::Duration:
      return flag.repeatable ? "durations" : "duration";
  }
  return "";
}

std::string PathText(const std::vector<const Command*>& path) {
  std::string out;
  for (const auto* c : path) {
    if (!out.empty()) out += ' ';
    out += c->name;
  }
  return out;
}

}  // namespace quorvell::cli
