#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/publish_lock.hpp"
#include "cli/publishing.hpp"
#include "roundtable/content.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

// Reply numbers looked up per query of the author's own posts.
constexpr int64_t kCandidates = 20;
// Publications of one reply, each at the next free number after the last.
constexpr int kRounds = 3;

std::vector<std::string> candidateDTags(const ZonedTime& date, const std::string& parentSlug, int64_t from) {
  std::vector<std::string> dtags;
  for (int64_t n = from; n < from + kCandidates; ++n) dtags.push_back(ReplyDTag(date, parentSlug, n));
  return dtags;
}

// The first candidate whose d tag none of the author's posts carries, 0 when all are taken.
int64_t firstUnused(const std::vector<std::string>& candidates, const std::vector<nostr::Event>& own, int64_t from) {
  std::set<std::string> used;
  for (const auto& ev : own) used.insert(ExtractDTag(ev));
  for (size_t i = 0; i < candidates.size(); ++i)
    if (!used.count(candidates[i])) return from + static_cast<int64_t>(i);
  return 0;
}

// The reply's d tag names neither the session nor the parent's author, so
// the count of direct replies can point at a d tag the author already used
// (under another session of the same date, another topic with the same
// slug, ...); publishing there would replace that post. The first number from
// `first` upwards that is still free is taken instead.
asio::awaitable<base::Result<int64_t>> freeReplyNumber(Pool& pool, std::string pubkey, ZonedTime date,
                                                       std::string parentSlug, int64_t first) {
  for (int64_t from = first;; from += kCandidates) {
    std::vector<std::string> candidates = candidateDTags(date, parentSlug, from);
    auto own = co_await pool.FetchOwnByDTags(base::Context(), pubkey, candidates);
    if (!own) co_return base::FailWrap("counting replies", own.error());
    int64_t n = firstUnused(candidates, *own, from);
    if (n != 0) co_return n;
  }
}

struct ReplyInput {
  std::string to;
  std::string title;
  std::string content;
};

// Everything of the reply but its number.
struct ReplyDraft {
  std::string rootRef;
  std::string targetAddress;
  std::string title;
  std::string content;
  ZonedTime date;
  std::string targetSlug;
  std::string pubkey;
};

// Publishes the reply at the first free number from `first` on. The lock
// keeps this machine's commands of the key apart, not another machine's: a
// number taken there in the meantime sends the reply on to the next free one.
asio::awaitable<base::Result<void>> publishNumbered(Pool& pool, const Invocation& inv, const ReplyDraft& d,
                                                    int64_t first) {
  for (int round = 1;; ++round) {
    auto number = co_await freeReplyNumber(pool, d.pubkey, d.date, d.targetSlug, first);
    if (!number) co_return tl::unexpected(number.error());
    nostr::Event ev =
        NewReplyEvent(d.rootRef, d.targetAddress, d.title, d.content, *number, d.date, d.targetSlug, d.pubkey);
    auto naddr = NewPostNaddr(inv, d.pubkey, ev);
    if (!naddr) co_return tl::unexpected(naddr.error());
    auto landed = co_await PublishAndReadBack(pool, ev, "reply");
    if (!landed) co_return tl::unexpected(landed.error());
    if (*landed == Landed::Stored) {
      ReportCreated(inv, pool, ev, *naddr, "Reply created");
      co_return base::Result<void>();
    }
    logReplaced(*naddr);
    if (round == kRounds)
      co_return base::Fail("publishing reply: replaced by other posts of this key " + std::to_string(kRounds) +
                           " times");
    first = *number + 1;
  }
}

asio::awaitable<base::Result<void>> publishReply(Pool& pool, const Invocation& inv, const ReplyInput& in) {
  auto target = co_await pool.FetchByNaddr(base::Context(), in.to);
  if (!target) co_return base::FailWrap("fetching target", target.error());
  ReplyDraft d;
  std::string targetDTag = ExtractDTag(*target);
  d.targetAddress = EventAddress(target->PubKey, targetDTag);
  d.rootRef = ExtractATagsByMarker(*target).Root;
  if (d.rootRef.empty()) d.rootRef = d.targetAddress;
  auto date = ParseDTagDate(targetDTag);
  if (!date) co_return base::FailWrap("parsing target date", date.error());
  d.date = *date;
  auto parts = ParseDTag(targetDTag);
  if (!parts) co_return base::FailWrap("parsing target date", parts.error());
  d.targetSlug = parts->Slug;
  d.title = in.title;
  if (d.title.empty()) {
    std::string targetTitle = ExtractTitle(*target);
    d.title = "Re: " + (targetTitle.empty() ? parts->Slug : targetTitle);
  }
  d.content = in.content;
  auto count = co_await pool.CountReplies(base::Context(), d.targetAddress);
  if (!count) co_return base::FailWrap("counting replies", count.error());
  auto pubkey = pool.PubkeyHex();
  if (!pubkey) co_return tl::unexpected(pubkey.error());
  d.pubkey = *pubkey;
  co_return co_await publishNumbered(pool, inv, d, *count + 1);
}

asio::awaitable<base::Result<void>> reply(Invocation& inv) {
  auto content = ResolveContent(inv.flag("content"), inv.flag("file"));
  if (!content) co_return tl::unexpected(content.error());
  ReplyInput in;
  in.to = inv.flag("to");
  in.title = inv.flag("title");
  in.content = std::move(*content);
  PoolBody body = UnderPublishLock([&inv, &in](Pool& pool) { return publishReply(pool, inv, in); });
  co_return co_await WithRelayPool(inv, std::move(body));
}

}  // namespace

Command ReplyCommand() {
  Command c;
  c.name = "reply";
  c.shortHelp = "Reply to a topic or another reply";
  c.longHelp = "Create a reply event (kind 30023) threaded to a parent post.";
  c.flags = {
      {.name = "to", .help = "naddr of the target topic/reply (required)", .required = true},
      {.name = "title", .help = "reply title (defaults to 'Re: <parent title>')"},
      {.name = "content", .help = "reply content (inline markdown)"},
      {.name = "file", .help = "path to markdown file for content", .takesPath = true},
  };
  c.runAsync = reply;
  return c;
}

}  // namespace quorvell::cli
