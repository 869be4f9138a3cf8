#include "roundtable/json_output.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/quote.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/thread.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell {
namespace {

constexpr size_t kPieceBytes = 64 * 1024;

// Members of one object, written in the order they are added.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }

  void text(std::string_view key, std::string_view value) {
    name(key);
    base::AppendJSONString(out_, value);
  }
  // null for "": the post has no such reference.
  void textOrNull(std::string_view key, std::string_view value) {
    if (value.empty()) {
      name(key);
      out_ += "null";
    } else {
      text(key, value);
    }
  }
  void number(std::string_view key, int64_t value) {
    name(key);
    out_ += std::to_string(value);
  }
  void time(const ZonedTime& t) {
    number("created_at", t.Unix());
    name("created_at_rfc3339");
    out_ += '"';
    AppendRFC3339(out_, t.In(ZonedTime::Zone::UTC));
    out_ += '"';
  }
  // The key of a member whose value the caller writes.
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    base::AppendJSONString(out_, key);
    out_ += ':';
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The author's npub, which the records hold in place of the hex key when it
// could not be encoded: then there is none.
std::string_view npubOf(const Post& p) { return p.Author == p.PubKey ? std::string_view() : p.Author; }

struct PostOptions {
  bool content = true;
  int64_t kind = 0;  // written when not 0
  std::optional<std::string_view> naddr;  // in place of the one relay's
};

// The post's members; the object is left open.
void openPost(Members& m, const Post& p, std::string_view relay, PostOptions opts) {
  m.text("role", RoleName(p.Role));
  m.textOrNull("naddr", opts.naddr ? std::string(*opts.naddr) : MakeNaddr(p.PubKey, p.DTag, relay));
  m.text("address", EventAddress(p.PubKey, p.DTag));
  m.text("id", p.ID);
  m.text("d_tag", p.DTag);
  if (opts.kind != 0) m.number("kind", opts.kind);
  m.text("title", p.Title);
  m.textOrNull("author_npub", npubOf(p));
  m.text("author_pubkey", p.PubKey);
  m.time(p.CreatedAt);
  m.textOrNull("root", p.RootRef);
  m.textOrNull("parent", p.ParentRef);
  if (opts.content) m.text("content", p.Content);
}

}  // namespace

Role RoleOf(const nostr::Event& ev) {
  ATagRefs refs = ExtractATagsByMarker(ev);
  if (!refs.Reply.empty()) return Role::Reply;
  return refs.Root.empty() ? Role::Anchor : Role::Topic;
}

std::string NewPostJSON(const nostr::Event& ev, std::string_view relay) {
  Post p = eventToPost(ev, RoleOf(ev));
  p.ID = ev.GetID();
  std::string out;
  Members m(out);
  PostOptions opts;
  opts.content = false;
  opts.kind = ev.Kind;
  openPost(m, p, relay, opts);
  m.close();
  out += '\n';
  return out;
}

std::string NewPostJSON(const nostr::Event& ev, std::string_view naddr, std::span<const RelayOutcome> relays) {
  Post p = eventToPost(ev, RoleOf(ev));
  p.ID = ev.GetID();
  std::string out;
  Members m(out);
  PostOptions opts;
  opts.content = false;
  opts.kind = ev.Kind;
  opts.naddr = naddr;
  openPost(m, p, "", opts);
  m.name("relays");
  out += '[';
  for (size_t i = 0; i < relays.size(); ++i) {
    if (i > 0) out += ',';
    Members r(out);
    r.text("url", relays[i].url);
    r.name("ok");
    out += relays[i].error ? "false" : "true";
    if (relays[i].error) r.text("error", relays[i].error->message());
    r.close();
  }
  out += ']';
  m.close();
  out += '\n';
  return out;
}

std::string SessionListJSON(std::span<const Session> sessions) {
  std::string out = "[";
  for (size_t i = 0; i < sessions.size(); ++i) {
    const Session& s = sessions[i];
    if (i > 0) out += ',';
    Members m(out);
    m.textOrNull("naddr", s.Naddr);
    m.text("address", EventAddress(s.PubKey, s.DTag));
    m.text("id", s.ID);
    m.text("d_tag", s.DTag);
    m.text("title", s.Title);
    m.textOrNull("author_npub", s.Author == s.PubKey ? std::string_view() : std::string_view(s.Author));
    m.text("author_pubkey", s.PubKey);
    m.time(s.CreatedAt);
    m.close();
  }
  out += "]\n";
  return out;
}

void WriteThreadJSON(const Thread* root, std::string_view relay, const std::function<void(std::string_view)>& sink) {
  if (root == nullptr) return;
  std::string piece;
  piece.reserve(2 * kPieceBytes);
  // Each open node with the index of its next child: the call stack must not
  // follow a depth that a relay decides.
  std::vector<std::pair<const Thread*, size_t>> open;
  auto start = [&](const Thread* node) {
    Members m(piece);
    openPost(m, node->Root, relay, PostOptions{});
    m.name("replies");
    piece += '[';
    open.emplace_back(node, 0);
  };
  start(root);
  while (!open.empty()) {
    auto& [node, next] = open.back();
    if (next < node->Children.size()) {
      const Thread* child = &node->Children[next];
      if (next++ > 0) piece += ',';
      start(child);
    } else {
      piece += "]}";
      open.pop_back();
    }
    if (piece.size() >= kPieceBytes) {
      sink(piece);
      piece.clear();
    }
  }
  piece += '\n';
  sink(piece);
}

std::string ThreadJSON(const Thread* root, std::string_view relay) {
  std::string out;
  WriteThreadJSON(root, relay, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::string WatchEventJSON(const nostr::Event& ev, std::string_view relay) {
  Post p = eventToPost(ev, RoleOf(ev));
  std::string out;
  Members m(out);
  openPost(m, p, relay, PostOptions{});
  m.close();
  out += '\n';
  return out;
}

}  // namespace quorvell
