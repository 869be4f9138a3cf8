#include "roundtable/json_output.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/thread.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell {
namespace {

constexpr size_t kPieceBytes = 64 * 1024;

// null for "": the post has no such reference.
void textOrNull(base::JSONObject& m, std::string_view key, std::string_view value) {
  if (value.empty()) {
    m.Key(key).Null();
  } else {
    m.String(key, value);
  }
}

// Unix seconds and RFC 3339 in UTC.
void createdAt(base::JSONObject& m, const ZonedTime& t) {
  m.Int("created_at", t.Unix());
  base::JSONWriter& w = m.Key("created_at_rfc3339");
  w.RawByte('"');
  AppendRFC3339(w.Buffer(), t.In(ZonedTime::Zone::UTC));
  w.RawByte('"');
}

// The author's npub, which the records hold in place of the hex key when it
// could not be encoded: then there is none.
std::string_view npubOf(const Post& p) { return p.Author == p.PubKey ? std::string_view() : p.Author; }

struct PostOptions {
  bool content = true;
  int64_t kind = 0;  // written when not 0
  std::optional<std::string_view> naddr;  // in place of the one relay's
};

// The post's members; the object is left open.
void openPost(base::JSONObject& m, const Post& p, std::string_view relay, PostOptions opts) {
  m.String("role", RoleName(p.Role));
  textOrNull(m, "naddr", opts.naddr ? std::string(*opts.naddr) : MakeNaddr(p.PubKey, p.DTag, relay));
  m.String("address", EventAddress(p.PubKey, p.DTag));
  m.String("id", p.ID);
  m.String("d_tag", p.DTag);
  if (opts.kind != 0) m.Int("kind", opts.kind);
  m.String("title", p.Title);
  textOrNull(m, "author_npub", npubOf(p));
  m.String("author_pubkey", p.PubKey);
  createdAt(m, p.CreatedAt);
  textOrNull(m, "root", p.RootRef);
  textOrNull(m, "parent", p.ParentRef);
  if (opts.content) m.String("content", p.Content);
}

}  // namespace

Role RoleOf(const nostr::Event& ev) {
  ATagRefs refs = ExtractATagsByMarker(ev);
  if (!refs.Reply.empty()) return Role::Reply;
  return refs.Root.empty() ? Role::Anchor : Role::Topic;
}

namespace {

// A post just published: the post's members without content, with "kind";
// the object is left open.
void openNewPost(base::JSONObject& m, const nostr::Event& ev, std::string_view relay,
                 std::optional<std::string_view> naddr) {
  Post p = eventToPost(ev, RoleOf(ev));
  p.ID = ev.GetID();
  PostOptions opts;
  opts.content = false;
  opts.kind = ev.Kind;
  opts.naddr = naddr;
  openPost(m, p, relay, opts);
}

}  // namespace

std::string NewPostJSON(const nostr::Event& ev, std::string_view relay) {
  base::JSONWriter w;
  base::JSONObject m(w);
  openNewPost(m, ev, relay, std::nullopt);
  m.Close();
  w.RawByte('\n');
  return w.Take();
}

std::string NewPostJSON(const nostr::Event& ev, std::string_view naddr, std::span<const RelayOutcome> relays) {
  base::JSONWriter w;
  base::JSONObject m(w);
  openNewPost(m, ev, "", naddr);
  base::JSONWriter& list = m.Key("relays");
  list.RawByte('[');
  for (size_t i = 0; i < relays.size(); ++i) {
    if (i > 0) list.RawByte(',');
    base::JSONObject r(list);
    r.String("url", relays[i].url);
    r.Key("ok").Bool(!relays[i].error);
    if (relays[i].error) r.String("error", relays[i].error->message());
    r.Close();
  }
  list.RawByte(']');
  m.Close();
  w.RawByte('\n');
  return w.Take();
}

std::string SessionListJSON(std::span<const Session> sessions) {
  base::JSONWriter w;
  w.RawByte('[');
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session& s = sessions[i];
    if (i > 0) w.RawByte(',');
    base::JSONObject m(w);
    textOrNull(m, "naddr", s.Naddr);
    m.String("address", EventAddress(s.PubKey, s.DTag));
    m.String("id", s.ID);
    m.String("d_tag", s.DTag);
    m.String("title", s.Title);
    textOrNull(m, "author_npub", s.Author == s.PubKey ? std::string_view() : std::string_view(s.Author));
    m.String("author_pubkey", s.PubKey);
    createdAt(m, s.CreatedAt);
    m.Close();
  }
  w.Raw("]\n");
  return w.Take();
}

void WriteThreadJSON(const Thread* root, std::string_view relay, const std::function<void(std::string_view)>& sink) {
  WriteThreadJSON(root, [relay](const Post& p) { return MakeNaddr(p.PubKey, p.DTag, relay); }, sink);
}

void WriteThreadJSON(const Thread* root, const std::function<std::string(const Post&)>& naddrOf,
                     const std::function<void(std::string_view)>& sink) {
  if (root == nullptr) return;
  base::JSONWriter piece(2 * kPieceBytes);
  // Each open node with the index of its next child: the call stack must not
  // follow a depth that a relay decides.
  std::vector<std::pair<const Thread*, size_t>> open;
  auto start = [&](const Thread* node) {
    base::JSONObject m(piece);
    const std::string naddr = naddrOf(node->Root);
    PostOptions opts;
    opts.naddr = naddr;
    openPost(m, node->Root, "", opts);
    m.Key("replies").RawByte('[');
    open.emplace_back(node, 0);
  };
  start(root);
  while (!open.empty()) {
    auto& [node, next] = open.back();
    if (next < node->Children.size()) {
      const Thread* child = &node->Children[next];
      if (next++ > 0) piece.RawByte(',');
      start(child);
    } else {
      piece.Raw("]}");
      open.pop_back();
    }
    if (piece.Buffer().size() >= kPieceBytes) {
      sink(piece.Buffer());
      piece.Buffer().clear();
    }
  }
  piece.RawByte('\n');
  sink(piece.Buffer());
}

std::string ThreadJSON(const Thread* root, std::string_view relay) {
  std::string out;
  WriteThreadJSON(root, relay, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::string WatchEventJSON(const nostr::Event& ev, std::string_view relay) {
  Post p = eventToPost(ev, RoleOf(ev));
  base::JSONWriter w;
  base::JSONObject m(w);
  openPost(m, p, relay, PostOptions{});
  m.Close();
  w.RawByte('\n');
  return w.Take();
}

}  // namespace quorvell
