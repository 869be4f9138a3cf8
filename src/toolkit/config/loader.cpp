#include "toolkit/config/loader.hpp"

#include <cstdlib>

#include "base/path.hpp"

namespace toolkit {
namespace {

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string expandPath(std::string_view path) {
  if (path.size() >= 2 && path.substr(0, 2) == "~/") {
    std::string home = getenvOrEmpty("HOME");
    if (!home.empty()) return base::JoinPath(home, path.substr(2));
  }
  return std::string(path);
}

base::Result<void> LoadStore(Store& store, std::string_view appName, std::string_view configName,
                             std::string_view configType, std::string_view envPrefix,
                             const std::vector<std::string>& searchPaths) {
  store.SetConfigName(std::string(configName));
  if (!configType.empty()) store.SetConfigType(std::string(configType));

  std::vector<std::string> paths = searchPaths;
  if (paths.empty()) {
    std::string xdg = getenvOrEmpty("XDG_CONFIG_HOME");
    if (!xdg.empty()) paths.push_back(base::JoinPath(xdg, appName));
    std::string home = getenvOrEmpty("HOME");
    if (!home.empty()) {
      paths.push_back(base::JoinPath(home, ".config", appName));
      paths.push_back(home);
    }
    paths.push_back(".");
  }
  for (const auto& p : paths) store.AddConfigPath(expandPath(p));

  if (!envPrefix.empty()) store.SetEnvPrefix(std::string(envPrefix));
  store.SetEnvKeyReplacer({{".", "_"}, {"-", "_"}});
  store.AutomaticEnv();

  auto read = store.ReadInConfig();
  if (!read && !IsConfigFileNotFound(read.error())) return base::FailWrap("reading config", read.error());
  return {};
}

}  // namespace toolkit
