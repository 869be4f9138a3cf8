#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret_text.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/config/store.hpp"

namespace quorvell::cli {

// The configuration of one run, decoded from the store by Load.
struct Config {
  toolkit::LogConfig Log;  // keys log.level, log.format, log.file
  std::string NSECFile;    // nsec_file
  std::string Relay;       // relay: one URL, or several joined by commas
  std::string Output;      // output: "text" or "json"
  bool Verbose = false;    // verbose

  // The relays Relay names, in configured order (see RelayList).
  std::vector<std::string> Relays() const;
};

// The relays of a relay setting: a text of one URL taken as it is, or of
// URLs separated by commas, each trimmed, empty ones left out; a URL that
// normalizes like an earlier one counts once. "" stays one empty URL, which
// fails when it is dialled.
std::vector<std::string> RelayList(std::string_view text);

// The relays the key `relay` names now: a list from the configuration file,
// or a text as RelayList reads it (a repeated --relay arrives joined by
// commas).
std::vector<std::string> ConfiguredRelays(const toolkit::Store& store);

// The one configuration store of the process.
toolkit::Store& ProcessStore();

// Sets the QUORVELL_ environment rule and the defaults, then reads the
// configuration file: configFile when given (format by extension), else the
// file "config" found by the search of LoadStore.
base::Result<void> InitStore(toolkit::Store& store, std::string_view configFile, std::string_view defaultRelay);

// Decodes every key the store knows into a Config, leniently ("1" is a true
// bool, 5 is the text "5"); "unmarshalling config: ..." when a value does not fit.
base::Result<Config> Load(const toolkit::Store& store);

// Checks that the key file exists and that every relay URL is ws:// or
// wss://; the message names the first one that is not.
base::Result<void> Validate(const Config& cfg);

// The trimmed text of the key file named by nsec_file; never logged or
// shown, and every buffer it was read into is wiped.
base::Result<base::SecretText> loadNsec(const toolkit::Store& store);

}  // namespace quorvell::cli
