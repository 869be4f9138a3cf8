#include "toolkit/config/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/ascii.hpp"
#include "base/quote.hpp"

namespace toolkit {

const std::vector<std::string> kConfigExtensions = {"json", "toml",  "yaml", "yml",    "properties", "props",
                                                    "prop", "hcl",   "tfvars", "dotenv", "env",      "ini"};

namespace {

constexpr std::string_view kNotFound = "config file not found";

std::string currentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// A regular file or anything else that is not a directory.
bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The extension of the last path element, without its dot.
std::string extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot + 1));
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

bool IsConfigFileNotFound(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->unwrap())
    if (e->own() == kNotFound) return true;
  return false;
}

Store::Store()
    : lookup_([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      }) {}

base::Result<void> Store::BindFlag(std::string_view key, Flag flag) {
  if (key.empty()) return base::Fail("empty key");
  if (!flag.changed || !flag.value) return base::Fail("flag has no value accessors");
  flags_.insert_or_assign(base::LowerASCII(key), std::move(flag));
  return {};
}

void Store::SetDefault(std::string_view key, std::string value) {
  defaults_.insert_or_assign(base::LowerASCII(key), std::move(value));
}

void Store::SetEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }

void Store::SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> r) { envReplacer_ = std::move(r); }

void Store::AutomaticEnv() { automaticEnv_ = true; }

void Store::SetEnvLookup(EnvLookup lookup) { lookup_ = std::move(lookup); }

std::string Store::EnvName(std::string_view key) const {
  std::string name = envPrefix_.empty() ? std::string(key) : envPrefix_ + "_" + std::string(key);
  name = base::UpperASCII(name);
  for (const auto& [from, to] : envReplacer_) name = replaceAll(std::move(name), from, to);
  return name;
}

std::optional<std::string> Store::env(std::string_view key) const {
  if (!automaticEnv_) return std::nullopt;
  auto v = lookup_(EnvName(key));
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void Store::SetConfigName(std::string name) { configName_ = std::move(name); }
void Store::SetConfigType(std::string type) { configType_ = std::move(type); }
void Store::SetConfigFile(std::string path) { configFile_ = std::move(path); }

void Store::AddConfigPath(std::string_view dir) {
  std::string abs = base::IsAbsPath(dir) ? base::CleanPath(dir) : base::JoinPath(currentDir(), dir);
  if (abs.empty()) abs = base::CleanPath(currentDir());
  for (const auto& p : paths_)
    if (p == abs) return;
  paths_.push_back(std::move(abs));
}

base::Result<void> Store::ReadInConfig() {
  std::string path = configFile_;
  std::string format = configType_;
  if (path.empty()) {
    for (const auto& dir : paths_) {
      for (const auto& ext : kConfigExtensions) {
        std::string candidate = base::JoinPath(dir, configName_ + "." + ext);
        if (existsNotDir(candidate)) {
          path = candidate;
          break;
        }
      }
      if (path.empty() && !configType_.empty()) {
        std::string candidate = base::JoinPath(dir, configName_);
        if (existsNotDir(candidate)) path = candidate;
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      std::string dirs = "[";
      for (size_t i = 0; i < paths_.size(); ++i) dirs += (i ? " " : "") + paths_[i];
      dirs += "]";
      return base::Fail(base::Error(std::string(kNotFound), base::Error(base::Quote(configName_) + " in " + dirs)));
    }
  }
  if (format.empty()) format = extensionOf(path);
  if (!IsSupportedConfigFormat(format)) return base::Fail("unsupported config type " + base::Quote(format));
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error().onPath(path));
  auto values = ParseConfig(format, *text);
  if (!values) return base::FailWrap("parsing " + path, values.error());
  file_ = std::move(*values);
  used_ = path;
  return {};
}

std::optional<Value> Store::Get(std::string_view rawKey) const {
  std::string key = base::LowerASCII(rawKey);
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.changed()) return Value::Scalar(flag->second.value());
  if (auto v = env(key)) return Value::Scalar(*v);
  if (auto it = file_.find(key); it != file_.end()) return it->second;
  // A key that only has nested keys below it is a map.
  if (auto it = file_.lower_bound(key + "."); it != file_.end() && it->first.starts_with(key + "."))
    return Value::MapMarker();
  if (auto it = defaults_.find(key); it != defaults_.end()) return Value::Scalar(it->second);
  if (flag != flags_.end()) return Value::Scalar(flag->second.defaultValue);
  return std::nullopt;
}

std::string Store::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v || v->kind != Value::Kind::Scalar) return "";
  return v->text;
}

std::vector<std::string> Store::AllKeys() const {
  std::map<std::string, bool, std::less<>> keys;
  for (const auto& [k, _] : flags_) keys[k] = true;
  for (const auto& [k, _] : defaults_) keys[k] = true;
  for (const auto& [k, _] : file_) keys[k] = true;
  std::vector<std::string> out;
  for (auto& [k, _] : keys) out.push_back(k);
  return out;
}

}  // namespace toolkit
