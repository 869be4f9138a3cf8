#include "cli/invocation.hpp"

#include <cerrno>
#include <cstdio>

#include "base/duration.hpp"
#include "base/oserror.hpp"
#include "cli/command.hpp"
#include "cli/scan.hpp"

namespace quorvell::cli {

Invocation::Invocation(const Command& command, std::string path, FlagValues flags, std::vector<std::string> args,
                       toolkit::Store& store)
    : command_(command), path_(std::move(path)), flags_(std::move(flags)), args_(std::move(args)), store_(store) {}

const FlagValue* Invocation::find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::string Invocation::flag(std::string_view name) const {
  const FlagValue* v = find(name);
  if (!v) return "";
  if (v->given.empty()) return v->flag->defaultValue;
  if (!v->flag->repeatable) return v->given.back();
  std::string out;
  for (const auto& g : v->given) out += (out.empty() ? "" : ",") + g;
  return out;
}

std::vector<std::string> Invocation::values(std::string_view name) const {
  const FlagValue* v = find(name);
  if (!v) return {};
  if (!v->given.empty()) return v->given;
  if (v->flag->defaultValue.empty()) return {};
  return {v->flag->defaultValue};
}

bool Invocation::boolFlag(std::string_view name) const {
  bool b = false;
  ParseBoolText(flag(name), b);
  return b;
}

base::Result<std::chrono::nanoseconds> Invocation::duration(std::string_view name) const {
  const FlagValue* v = find(name);
  if (!v) return base::Fail("no flag --" + std::string(name));
  const std::string text = flag(name);
  if (auto ok = CheckFlagValue(*v->flag, text); !ok) return tl::unexpected(ok.error());
  return base::ParseDuration(text);
}

bool Invocation::changed(std::string_view name) const {
  const FlagValue* v = find(name);
  return v && !v->given.empty();
}

void Invocation::print(std::string_view text) const {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool Invocation::wantsJSON() const { return store_.GetString("output") == "json"; }

void Invocation::printJSON(std::string_view text) const {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Result<void> Invocation::printOut(std::string_view text) const {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return base::Fail(base::OsError("write", "/dev/stdout", errno ? errno : EIO));
  return {};
}

}  // namespace quorvell::cli
