#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "toolkit/config/store.hpp"

namespace toolkit {

// Points store at a configuration file named configName found by the
// conventional search and turns on environment overrides. With no
// searchPaths the directories are $XDG_CONFIG_HOME/<appName>,
// $HOME/.config/<appName>, $HOME and ".", in that order. A configuration type
// makes the found file parse in that format whatever its extension. Finding
// no file is success; an unreadable or broken one fails with
// "reading config: ...".
base::Result<void> LoadStore(Store& store, std::string_view appName, std::string_view configName,
                             std::string_view configType, std::string_view envPrefix,
                             const std::vector<std::string>& searchPaths);

// Replaces a leading "~/" with $HOME (when set and not empty); anything else,
// "~" alone and "~user/..." included, is returned unchanged.
std::string expandPath(std::string_view path);

}  // namespace toolkit
