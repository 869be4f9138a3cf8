#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/config/store.hpp"

namespace quorvell::cli {

// The configuration of one run, decoded from the store by Load.
struct Config {
  toolkit::LogConfig Log;  // keys log.level, log.format, log.file
  std::string NSECFile;    // nsec_file
  std::string Relay;       // relay
  std::string Output;      // output: "text" or "json"
  bool Verbose = false;    // verbose
};

// The one configuration store of the process.
toolkit::Store& ProcessStore();

// Sets the QUORVELL_ environment rule and the defaults, then reads the
// configuration file: configFile when given (format by extension), else the
// file "config" found by the search of LoadStore.
base::Result<void> InitStore(toolkit::Store& store, std::string_view configFile, std::string_view defaultRelay);

// Decodes every key the store knows into a Config, leniently ("1" is a true
// bool, 5 is the text "5"); "unmarshalling config: ..." when a value does not fit.
base::Result<Config> Load(const toolkit::Store& store);

// Checks that the key file exists and that the relay URL is ws:// or wss://.
base::Result<void> Validate(const Config& cfg);

// The trimmed text of the key file named by nsec_file; never logged or shown.
base::Result<std::string> loadNsec(const toolkit::Store& store);

}  // namespace quorvell::cli
