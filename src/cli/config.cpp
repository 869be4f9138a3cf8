#include "cli/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/ascii.hpp"
#include "base/quote.hpp"
#include "cli/command.hpp"
#include "toolkit/config/loader.hpp"
#include "toolkit/log/logger.hpp"
#include "roundtable/pool.hpp"

namespace quorvell::cli {

// The local static is built on the first call, which C++ makes safe between threads; every caller
// gets the same object.
toolkit::Store& ProcessStore() {
  static toolkit::Store store;
  return store;
}

base::Result<void> InitStore(toolkit::Store& store, std::string_view configFile, std::string_view defaultRelay) {
  store.SetEnvPrefix("QUORVELL");
  // Shells cannot set variables with a dot in the name, so the dots of keys such as log.level are
  // mapped to underscores.
  store.SetEnvKeyReplacer({{".", "_"}});
  store.AutomaticEnv();
  store.SetDefault("relay", std::string(defaultRelay));
  store.SetDefault("output", "text");
  // The search is used only when no file was named; a named file is read directly.
  if (configFile.empty()) return toolkit::LoadStore(store, "quorvell", "config", "yaml", "", {});
  store.SetConfigFile(std::string(configFile));
  return store.ReadInConfig();
}

namespace {

using toolkit::Value;

// A key without a value counts as empty text; maps and other non-scalar kinds are errors.
base::Result<std::string> asText(std::string_view key, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Scalar: return v.text;
    case Value::Kind::Null: return std::string();
    default: return base::Fail(base::Quote(key) + ": cannot decode " + std::string(v.kindName()) + " into a text");
  }
}

// The relay setting as one text: a list's texts joined by commas.
base::Result<std::string> relayText(const Value& v) {
  if (v.kind != Value::Kind::List) return asText("relay", v);
  std::string joined;
  for (size_t i = 0; i < v.items.size(); ++i) {
    auto t = asText("relay", v.items[i]);
    if (!t) return base::Fail("\"relay\": cannot decode " + std::string(v.items[i].kindName()) + " into a relay URL");
    joined += (i ? "," : "") + *t;
  }
  return joined;
}

base::Result<bool> asBool(std::string_view key, const Value& v) {
  if (v.kind == Value::Kind::Null) return false;
  if (v.kind != Value::Kind::Scalar)
    return base::Fail(base::Quote(key) + ": cannot decode " + std::string(v.kindName()) + " into a bool");
  if (v.text.empty()) return false;
  bool b;
  // The bool words are tried before numbers. "2" is no such word but parses as a number other than
  // zero, so it is true; "0.0" is false and "yes" is an error.
  if (ParseBoolText(v.text, b)) return b;
  // Numbers from files count as true unless zero.
  char* end = nullptr;
  double d = std::strtod(v.text.c_str(), &end);
  // The number has to use up the whole text: "5x" stops at the x and is refused.
  if (end && *end == '\0' && end != v.text.c_str()) return d != 0;
  return base::Fail(base::Quote(key) + ": cannot parse " + base::Quote(v.text) + " as a bool");
}

}  // namespace

base::Result<Config> Load(const toolkit::Store& store) {
  Config cfg;
  struct Field {
    std::string_view key;
    std::string* text;
    bool* flag;
  };
  const Field fields[] = {
      {"log.level", &cfg.Log.Level, nullptr}, {"log.format", &cfg.Log.Format, nullptr},
      {"log.file", &cfg.Log.File, nullptr},   {"nsec_file", &cfg.NSECFile, nullptr},
      {"relay", &cfg.Relay, nullptr},         {"output", &cfg.Output, nullptr},
      {"verbose", nullptr, &cfg.Verbose},
  };
  auto fail = [](const base::Error& e) { return base::FailWrap("unmarshalling config", e); };
  for (const auto& key : store.AllKeys()) {
    auto v = store.Get(key);
    if (!v) continue;
    bool matched = false;
    for (const auto& f : fields) {
      if (key == f.key) {
        matched = true;
        if (f.text) {
          auto t = f.text == &cfg.Relay ? relayText(*v) : asText(key, *v);
          if (!t) return fail(t.error());
          *f.text = std::move(*t);
        } else {
          auto b = asBool(key, *v);
          if (!b) return fail(b.error());
          *f.flag = *b;
        }
      } else if (key.starts_with(std::string(f.key) + ".")) {
        // "log.level.x" makes log.level a map, which a text cannot hold.
        return fail(base::Error(base::Quote(f.key) + ": cannot decode a map into a text"));
      }
    }
    if (!matched && key == "log" && v->kind != Value::Kind::Map && v->kind != Value::Kind::Null)
      return fail(base::Error("\"log\": cannot decode " + std::string(v->kindName()) + " into the log settings"));
  }
  return cfg;
}

base::Result<void> Validate(const Config& cfg) {
  if (!cfg.NSECFile.empty()) {
    struct stat st;
    if (::stat(cfg.NSECFile.c_str(), &st) != 0)
      return base::FailWrap("nsec file " + base::Quote(cfg.NSECFile), base::OsError("stat", cfg.NSECFile, errno));
  }
  for (const auto& relay : cfg.Relays())
    if (!relay.empty() && !relay.starts_with("wss://") && !relay.starts_with("ws://"))
      return base::Fail("relay URL must start with wss:// or ws://, got " + base::Quote(relay));
  return {};
}

std::vector<std::string> Config::Relays() const { return RelayList(Relay); }

std::vector<std::string> RelayList(std::string_view text) {
  std::vector<std::string> urls;
  if (text.find(',') == std::string_view::npos) {
    urls.emplace_back(text);
    return urls;
  }
  while (true) {
    size_t comma = text.find(',');
    std::string_view url = base::TrimASCII(text.substr(0, comma));
    if (!url.empty()) urls.emplace_back(url);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (urls.empty()) urls.emplace_back();
  return DistinctRelays(std::move(urls));
}

std::vector<std::string> ConfiguredRelays(const toolkit::Store& store) {
  auto v = store.Get("relay");
  if (!v) return RelayList("");
  auto text = relayText(*v);
  return RelayList(text ? *text : std::string());
}

namespace {

// The mode is taken from the file that was opened, so a file swapped in
// after a check cannot slip by.
void warnIfOpenToOthers(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  toolkit::DefaultLogger()->Warn("key file " + path + " is open to others (mode " + mode + "); run: chmod 600 " +
                                 base::ShellWord(path));
}

}  // namespace

base::Result<base::SecretText> loadNsec(const toolkit::Store& store) {
  std::string path = store.GetString("nsec_file");
  if (path.empty()) return base::Fail("--nsec-file is required");
  path = base::CleanPath(path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::FailWrap("reading nsec file", base::ReadFailure{"open", errno}.onPath(path));
  warnIfOpenToOthers(fd, path);
  auto read = base::ReadSecret(fd);
  ::close(fd);
  if (!read) return base::FailWrap("reading nsec file", read.error().onPath(path));
  return base::SecretText(base::TrimASCII(read->view()));
}

}  // namespace quorvell::cli
