/*
 * Tells whether a tag list has a tag of a given name whose second item equals one of the wanted
 * values, compared byte for byte.
 */
#include <algorithm>

#include "nostr/event/event.hpp"

namespace nostr {
namespace {

template <typename Values>
bool containsAny(const Tags& tags, std::string_view name, const Values& values) {
  if (std::empty(values)) return false;
  for (const auto& tag : tags) {
    // A tag without a value cannot match, and the size test guards tag[0] and tag[1].
    if (tag.size() < 2 || tag[0] != name) continue;
    const std::string& v = tag[1];
    for (const auto& want : values) {
      if (v == want) return true;
    }
  }
  return false;
}

}  // namespace

bool ContainsAny(const Tags& tags, std::string_view name, std::span<const std::string> values) {
  return containsAny(tags, name, values);
}

bool ContainsAny(const Tags& tags, std::string_view name, std::initializer_list<std::string_view> values) {
  return containsAny(tags, name, values);
}

}  // namespace nostr
