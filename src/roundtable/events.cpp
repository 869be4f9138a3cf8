/*
 * Assembles unsigned posts. The three public functions each choose a d tag and a list of
 * references, then hand everything to newPost, which fills the event and lays out its tags in one
 * fixed order. A session passes no references, a topic one and a reply two.
 */
#include "roundtable/events.hpp"

#include <string>

#include "roundtable/dtag.hpp"
#include "roundtable/records.hpp"

namespace quorvell {
namespace {

// refs must hold an even number of items: the loop steps by two and stops only on exactly reaching
// the end. Its views are copied into the tags, so they need to live only for this call.
nostr::Event newPost(std::string dtag, std::string_view title, std::string_view content,
                     const ZonedTime& sessionDate, std::string_view pubkeyHex,
                     std::initializer_list<std::string_view> refs) {
  nostr::Event ev;
  // The clock is read once and reused for published_at, so the two times cannot differ.
  ev.CreatedAt = nostr::Now();
  std::string dateTag = SessionDateTag(sessionDate);
  ev.PubKey = std::string(pubkeyHex);
  ev.Kind = kRoundtableKind;
  ev.Content = std::string(content);
  // Each pair makes one tag but counts twice here, so this is an upper bound: a reply reserves 9
  // and uses 7.
  ev.Tags.reserve(5 + refs.size());
  ev.Tags.push_back({"d", std::move(dtag)});
  ev.Tags.push_back({"title", std::string(title)});
  // refs holds (reference, marker) pairs.
  for (auto it = refs.begin(); it != refs.end(); it += 2) {
    // The empty third element holds the relay hint's place and keeps the marker fourth.
    ev.Tags.push_back({"a", std::string(it[0]), "", std::string(it[1])});
  }
  ev.Tags.push_back({"t", std::string(kProductHashtag)});
  ev.Tags.push_back({"t", std::move(dateTag)});
  ev.Tags.push_back({"published_at", std::to_string(ev.CreatedAt)});
  return ev;
}

}  // namespace

nostr::Event NewSessionEvent(std::string_view title, std::string_view content, const ZonedTime& sessionDate,
                             std::string_view pubkeyHex) {
  return newPost(SessionDTag(sessionDate), title, content, sessionDate, pubkeyHex, {});
}

nostr::Event NewTopicEvent(std::string_view sessionAddress, std::string_view title, std::string_view content,
                           std::string_view slug, const ZonedTime& sessionDate, std::string_view pubkeyHex) {
  return newPost(TopicDTag(sessionDate, slug), title, content, sessionDate, pubkeyHex, {sessionAddress, "root"});
}

nostr::Event NewReplyEvent(std::string_view rootRef, std::string_view parentRef, std::string_view title,
                           std::string_view content, int64_t replyNumber, const ZonedTime& sessionDate,
                           std::string_view parentSlug, std::string_view pubkeyHex) {
  return newPost(ReplyDTag(sessionDate, parentSlug, replyNumber), title, content, sessionDate, pubkeyHex,
                 {rootRef, "root", parentRef, "reply"});
}

}  // namespace quorvell
