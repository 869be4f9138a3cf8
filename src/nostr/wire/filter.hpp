#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "base/json_writer.hpp"

namespace nostr {

// Tag name (without "#") to accepted values. A nullopt list places no
// condition; an empty list accepts nothing.
using TagMap = std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>;

// A NIP-01 query. A nullopt list places no condition on its field; a present
// but empty one accepts nothing locally (and is not written to JSON).
struct Filter {
  std::optional<std::vector<std::string>> IDs;
  std::optional<std::vector<int64_t>> Kinds;
  std::optional<std::vector<std::string>> Authors;
  TagMap Tags;
  std::optional<Timestamp> Since;
  std::optional<Timestamp> Until;
  int64_t Limit = 0;  // 0: none given, unless LimitZero
  std::string Search;
  bool LimitZero = false;  // a limit of 0 was asked for explicitly

  bool Matches(const Event& ev) const;
  bool Matches(const Event* ev) const { return ev && Matches(*ev); }
  bool MatchesIgnoringTimestampConstraints(const Event& ev) const;
  bool MatchesIgnoringTimestampConstraints(const Event* ev) const {
    return ev && MatchesIgnoringTimestampConstraints(*ev);
  }

  base::Result<std::string> MarshalJSON() const;
  void AppendJSON(base::JSONWriter& w) const;
  std::string String() const;
  // Reads one JSON value; null leaves the filter unchanged.
  base::Result<void> UnmarshalJSON(std::string_view json);

  friend bool operator==(const Filter&, const Filter&) = default;
};

// An event matches the list when it matches any one filter.
struct Filters : std::vector<Filter> {
  using std::vector<Filter>::vector;

  bool Match(const Event& ev) const;
  bool Match(const Event* ev) const { return ev && Match(*ev); }
  bool MatchIgnoringTimestampConstraints(const Event& ev) const;
  bool MatchIgnoringTimestampConstraints(const Event* ev) const {
    return ev && MatchIgnoringTimestampConstraints(*ev);
  }
  // A JSON array of the filters, for logs.
  std::string String() const;
};

}  // namespace nostr
