#include <string>

#include "cli/command.hpp"
#include "cli/publish_lock.hpp"
#include "cli/publishing.hpp"
#include "roundtable/content.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/events.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/slug.hpp"
#include "roundtable/tags.hpp"

namespace quorvell::cli {

namespace asio = boost::asio;

namespace {

// A topic under anything but an anchor is shown by no reader of the session.
bool isSessionAnchor(const nostr::Event& ev) {
  // One root or reply reference is enough to disqualify an event, since an anchor starts a thread
  // and points at no parent.
  ATagRefs refs = ExtractATagsByMarker(ev);
  return refs.Root.empty() && refs.Reply.empty();
}

struct TopicInput {
  std::string session;
  std::string title;
  std::string content;
  std::string slug;
};

asio::awaitable<base::Result<void>> publishTopic(Pool& pool, const Invocation& inv, const TopicInput& in) {
  auto session = co_await pool.FetchByNaddr(base::Context(), in.session);
  if (!session) co_return base::FailWrap("fetching session", session.error());
  if (!isSessionAnchor(*session)) co_return base::Fail("fetching session: event is not a session anchor");
  auto date = ParseSessionDate(*session);
  if (!date) co_return base::FailWrap("parsing session date", date.error());
  std::string sessionAddress = EventAddress(session->PubKey, ExtractDTag(*session));
  auto pubkey = pool.PubkeyHex();
  if (!pubkey) co_return tl::unexpected(pubkey.error());
  nostr::Event ev = NewTopicEvent(sessionAddress, in.title, in.content, in.slug, *date, *pubkey);
  auto naddr = NewPostNaddr(inv, *pubkey, ev);
  if (!naddr) co_return tl::unexpected(naddr.error());
  auto fresh = co_await RefuseExisting(pool, *pubkey, ev, *naddr);
  if (!fresh) co_return fresh;
  co_return co_await PublishNewPost(pool, inv, ev, std::move(*naddr), "topic", "Topic created");
}

asio::awaitable<base::Result<void>> topic(Invocation& inv) {
  auto content = ResolveContent(inv.flag("content"), inv.flag("file"));
  if (!content) co_return tl::unexpected(content.error());
  TopicInput in;
  in.session = inv.flag("session");
  in.title = inv.flag("title");
  in.content = std::move(*content);
  // A slug given by hand is taken as typed.
  in.slug = inv.flag("slug");
  if (in.slug.empty()) in.slug = Slugify(in.title);
  PoolBody body = UnderPublishLock([&inv, &in](Pool& pool) { return publishTopic(pool, inv, in); });
  co_return co_await WithRelayPool(inv, std::move(body));
}

}  // namespace

Command TopicCommand() {
  Command c;
  c.name = "topic";
  c.shortHelp = "Post a new topic to a session";
  c.longHelp = "Create a topic event (kind 30023) threaded to a session anchor.";
  c.flags = {
      {.name = "session", .help = "naddr of the session anchor (required)", .required = true},
      {.name = "title", .help = "topic title (required)", .required = true},
      {.name = "content", .help = "topic content (inline markdown)"},
      {.name = "file", .help = "path to markdown file for content", .takesPath = true},
      {.name = "slug", .help = "URL slug (derived from title if omitted)"},
  };
  c.runAsync = topic;
  return c;
}

}  // namespace quorvell::cli
