#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "nostr/event/event.hpp"

namespace quorvell {

// Ids of posts by their created_at, each once, the oldest forgotten on
// request: what a watch has shown, in memory that follows a time window.
class PostIds {
 public:
  // False when the id is already held.
  bool Add(const nostr::Event& ev);
  bool Holds(const std::string& id) const { return ids_.contains(id); }
  // Forgets the ids of posts created before `since`.
  void ForgetBefore(nostr::Timestamp since);
  size_t Size() const { return ids_.size(); }

 private:
  std::unordered_map<std::string, nostr::Timestamp> ids_;
  std::set<std::pair<nostr::Timestamp, std::string>> byTime_;
};

// What a watch has delivered, so that a resumed subscription starts early
// enough to miss nothing and no post is delivered twice.
//
// A resumption asks from the newest created_at delivered minus a slack
// (posts of that same second, and posts whose authors' clocks lag or that
// reached the relay late, come back and are recognised by id), and never
// from before the first since. Ids older than that window are forgotten: no
// resumption can bring them back, so memory follows the window, not the
// length of the watch.
class DeliveredPosts {
 public:
  static constexpr nostr::Timestamp kSlack = 120;

  explicit DeliveredPosts(nostr::Timestamp firstSince) : firstSince_(firstSince) {}

  // The since of the next subscription.
  nostr::Timestamp ResumeSince() const;
  // Whether a post with this id was delivered.
  bool Delivered(const std::string& id) const { return ids_.Holds(id); }
  // Records a post about to be delivered; false when it was delivered
  // before. A created_at ahead of `now` (the local clock) counts as `now`
  // for the window: one post from a clock far ahead must not move later
  // resumptions past the posts that follow it.
  bool Add(const nostr::Event& ev, nostr::Timestamp now);
  // How many ids are remembered.
  size_t Remembered() const { return ids_.Size(); }

 private:
  nostr::Timestamp firstSince_;
  std::optional<nostr::Timestamp> newest_;
  PostIds ids_;
};

// The waits between attempts to reach a relay again: about `first` after a
// drop, doubling with each failed attempt up to `max`, each spread at random
// by up to a fifth either way (so that the watchers of a restarted relay do
// not all come back at once) and rounded to a tenth of a second, which is
// how it is shown.
class ReconnectWaits {
 public:
  using Random = std::function<double()>;  // uniform in [0, 1)

  ReconnectWaits(std::chrono::nanoseconds first, std::chrono::nanoseconds max);
  ReconnectWaits(std::chrono::nanoseconds first, std::chrono::nanoseconds max, Random random);

  std::chrono::nanoseconds Next();
  // Back to `first`, after a resumption that held.
  void Reset() { attempt_ = 0; }

 private:
  std::chrono::nanoseconds first_, max_;
  Random random_;
  int attempt_ = 0;
};

}  // namespace quorvell
