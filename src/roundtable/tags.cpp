#include "roundtable/tags.hpp"

namespace quorvell {
namespace {

std::string firstValue(const nostr::Event& ev, std::string_view name) {
  for (const auto& tag : ev.Tags) {
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  }
  return "";
}

}  // namespace

std::string ExtractDTag(const nostr::Event& ev) { return firstValue(ev, "d"); }

std::string ExtractTitle(const nostr::Event& ev) { return firstValue(ev, "title"); }

ATagRefs ExtractATagsByMarker(const nostr::Event& ev) {
  ATagRefs refs;
  for (const auto& tag : ev.Tags) {
    // The marker is the fourth element, so shorter a tags are skipped. Later matches overwrite
    // earlier ones, whereas firstValue stops at the first.
    if (tag.size() < 4 || tag[0] != "a") continue;
    if (tag[3] == "root") {
      refs.Root = tag[1];
    } else if (tag[3] == "reply") {
      refs.Reply = tag[1];
    }
  }
  return refs;
}

int64_t CountDirectReplies(const std::vector<nostr::Event>& events, std::string_view parentAddress) {
  int64_t count = 0;
  for (const auto& ev : events)
    if (ExtractATagsByMarker(ev).Reply == parentAddress) count++;
  return count;
}

}  // namespace quorvell
