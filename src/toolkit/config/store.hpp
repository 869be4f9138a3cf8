#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "toolkit/config/values.hpp"

namespace toolkit {

// The configuration store: named keys whose values come, in this order, from
// a bound command-line flag that was set, the environment, the configuration
// file, a default, and finally the bound flag's default. Keys are matched
// without regard to letter case. It is filled from one thread at start-up
// and only read afterwards.
class Store {
 public:
  // How the store sees a command-line flag, so that it needs no parser.
  struct Flag {
    std::function<bool()> changed;       // given on the command line (even empty)
    std::function<std::string()> value;  // its value as typed
    std::string defaultValue;            // shown in help; the last resort
  };
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  Store();

  base::Result<void> BindFlag(std::string_view key, Flag flag);
  void SetDefault(std::string_view key, std::string value);

  // Environment: with AutomaticEnv on, key "log.level" is looked up as
  // PREFIX_LOG.LEVEL after the replacements (e.g. "." -> "_"); a variable that
  // is set but empty counts as unset.
  void SetEnvPrefix(std::string prefix);
  void SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> replacements);
  void AutomaticEnv();
  void SetEnvLookup(EnvLookup lookup);  // the process environment by default
  std::string EnvName(std::string_view key) const;

  // Configuration file: either named explicitly (SetConfigFile; its extension
  // gives the format) or searched as <name>.<ext> in the added directories.
  void SetConfigName(std::string name);
  void SetConfigType(std::string type);
  void AddConfigPath(std::string_view dir);
  void SetConfigFile(std::string path);
  const std::vector<std::string>& ConfigPaths() const { return paths_; }
  // Reads the configuration file. A search that finds nothing fails with an
  // error for which IsConfigFileNotFound is true.
  base::Result<void> ReadInConfig();
  const std::string& ConfigFileUsed() const { return used_; }

  // The resolved value of a key, or nullopt when no source has it.
  std::optional<Value> Get(std::string_view key) const;
  // A scalar's text; "" when the key has no value or is not a scalar.
  std::string GetString(std::string_view key) const;
  // Keys with a value source other than the environment: bound flags,
  // defaults and the keys of the configuration file, sorted.
  std::vector<std::string> AllKeys() const;

 private:
  std::optional<std::string> env(std::string_view key) const;

  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> defaults_;
  ConfigValues file_;
  std::string envPrefix_;
  std::vector<std::pair<std::string, std::string>> envReplacer_;
  bool automaticEnv_ = false;
  EnvLookup lookup_;
  std::string configName_ = "config";
  std::string configType_;
  std::vector<std::string> paths_;
  std::string configFile_;
  std::string used_;
};

// The candidate extensions of a searched configuration file, in search order.
extern const std::vector<std::string> kConfigExtensions;

bool IsConfigFileNotFound(const base::Error& err);

}  // namespace toolkit
