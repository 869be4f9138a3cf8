#include "roundtable/watch_state.hpp"

#include <algorithm>
#include <memory>
#include <random>

namespace quorvell {

using std::chrono::nanoseconds;

nostr::Timestamp DeliveredPosts::ResumeSince() const {
  if (!newest_) return firstSince_;
  return std::max(firstSince_, *newest_ - kSlack);
}

bool PostIds::Add(const nostr::Event& ev) {
  if (!ids_.emplace(ev.ID, ev.CreatedAt).second) return false;
  byTime_.emplace(ev.CreatedAt, ev.ID);
  return true;
}

void PostIds::ForgetBefore(nostr::Timestamp since) {
  while (!byTime_.empty() && byTime_.begin()->first < since) {
    ids_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

bool DeliveredPosts::Add(const nostr::Event& ev, nostr::Timestamp now) {
  if (!ids_.Add(ev)) return false;
  nostr::Timestamp at = std::min(ev.CreatedAt, now);
  if (!newest_ || at > *newest_) newest_ = at;
  ids_.ForgetBefore(ResumeSince());
  return true;
}

namespace {

constexpr nanoseconds kStep = std::chrono::milliseconds(100);

ReconnectWaits::Random systemRandom() {
  auto engine = std::make_shared<std::minstd_rand>(std::random_device()());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

ReconnectWaits::ReconnectWaits(nanoseconds first, nanoseconds max) : ReconnectWaits(first, max, systemRandom()) {}

ReconnectWaits::ReconnectWaits(nanoseconds first, nanoseconds max, Random random)
    : first_(first), max_(std::max(max, kStep)), random_(std::move(random)) {}

nanoseconds ReconnectWaits::Next() {
  nanoseconds nominal = first_;
  for (int i = 0; i < attempt_ && nominal < max_; i++) nominal *= 2;
  nominal = std::min(nominal, max_);
  attempt_++;
  double spread = 0.8 + 0.4 * random_();
  auto jittered = nanoseconds(static_cast<int64_t>(static_cast<double>(nominal.count()) * spread));
  auto rounded = (jittered + kStep / 2) / kStep * kStep;
  // Jitter can pass the cap: a nominal 30 s with a spread of 1.1 gives 33 s, cut back to a max_ of
  // 30 s. The constructor keeps max_ at kStep or more, as std::clamp needs.
  return std::clamp(rounded, kStep, max_);
}

}  // namespace quorvell
