#include "roundtable/format.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "base/columns.hpp"
#include "base/quote.hpp"
#include "base/terminal_text.hpp"
#include "roundtable/npub.hpp"
#include "roundtable/tags.hpp"
#include "roundtable/text.hpp"

namespace quorvell {
namespace {

constexpr std::string_view kRule = "\u2500";
constexpr size_t kRuleWidth = 40;
constexpr auto kFullRule = [] {
  std::array<char, kRuleWidth * kRule.size()> r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = kRule[i % kRule.size()];
  return r;
}();
constexpr size_t kWatchContentBytes = 200;
constexpr size_t kFallbackAuthorChars = 16;

void appendIndent(std::string& out, size_t depth) { out.append(2 * depth, ' '); }

// Posts are anyone's text: unless asked for it raw, nothing in it may steer
// the terminal.
void appendText(std::string& out, std::string_view text, bool raw) {
  if (raw)
    out.append(text);
  else
    base::AppendTerminalSafe(out, text);
}

// A key that has no npub shows its first characters and "…".
std::string fallbackAuthor(std::string_view key) {
  size_t pos = 0;
  for (size_t n = 0; n < kFallbackAuthorChars && pos < key.size(); ++n) {
    size_t len;
    base::DecodeRune(key, pos, len);
    pos += len;
  }
  std::string out(key.substr(0, pos));
  out += "\u2026";
  return out;
}

// An upper bound of what formatPost appends.
size_t postSize(const Post& p, size_t depth) {
  size_t indent = 2 * depth;
  size_t lines = 1;
  // memchr runs many bytes a step; a counting loop here went byte by byte.
  for (const char *at = p.Content.data(), *end = at + p.Content.size();
       (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr; ++at)
    ++lines;
  size_t separator = depth > 0 ? indent + kRuleWidth * kRule.size() + 1 : 0;
  size_t heading = indent + p.Title.size() + p.Author.size() + 48;
  return separator + heading + p.Content.size() + lines * (indent + 3) + 1;
}

}  // namespace

std::string FormatSessionList(std::span<const Session> sessions) {
  std::string out;
  base::ColumnWriter w(out, 0, 4, 2, ' ');
  w.Write("DATE\tTITLE\tAUTHOR\tNADDR\n");
  w.Write("----\t-----\t------\t-----\n");
  std::string row;
  for (const auto& s : sessions) {
    row.clear();
    row += LongDate(s.CreatedAt);
    row += '\t';
    base::AppendTerminalSafe(row, s.Title);
    row += '\t';
    row += ShortNpub(s.Author);
    row += '\t';
    row += ShortNpub(s.Naddr);
    row += '\n';
    w.Write(row);
  }
  w.Flush();
  return out;
}

void formatPost(std::string& out, const Post& post, size_t depth) { formatPost(out, post, depth, false); }

void formatPost(std::string& out, const Post& post, size_t depth, bool raw) {
  if (depth > 0) {
    appendIndent(out, depth);
    // Deeper than 20 the rule has no room left and the line holds only the
    // indentation.
    size_t rule = 2 * depth < kRuleWidth ? kRuleWidth - 2 * depth : 0;
    out.append(kFullRule.data(), rule * kRule.size());
    out += '\n';
  }
  appendIndent(out, depth);
  out += "**";
  appendText(out, post.Title, raw);
  out += "** by ";
  AppendShortNpub(out, post.Author);
  out += " at ";
  AppendRFC3339(out, post.CreatedAt);
  out += '\n';

  // Every content line gets the indentation and two spaces; a line is
  // appended together with its newline.
  std::string_view content = post.Content;
  size_t lead = 2 * depth + 2;
  for (;;) {
    size_t nl = content.find('\n');
    out.append(lead, ' ');
    if (nl == std::string_view::npos) {
      appendText(out, content, raw);
      out += '\n';
      break;
    }
    appendText(out, content.substr(0, nl + 1), raw);
    content.remove_prefix(nl + 1);
  }
  out += '\n';
}

namespace {

// Pre-order walk with an explicit stack: a relay decides how deep a thread
// goes, so the call stack must not.
template <class Visit>
void walkThread(const Thread* root, Visit&& visit) {
  std::vector<std::pair<const Thread*, size_t>> stack(1, {root, 0});
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    visit(node->Root, depth);
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) stack.emplace_back(&*it, depth + 1);
  }
}

constexpr size_t kPieceBytes = 64 * 1024;

}  // namespace

std::string FormatThread(const Thread* root, bool raw) {
  if (root == nullptr) return "";
  // The first walk only measures, so the text is built in one allocation.
  size_t size = 0;
  walkThread(root, [&size](const Post& p, size_t depth) { size += postSize(p, depth); });
  std::string out;
  out.reserve(size);
  walkThread(root, [&out, raw](const Post& p, size_t depth) { formatPost(out, p, depth, raw); });
  return out;
}

void WriteThread(const Thread* root, bool raw, const std::function<void(std::string_view)>& sink) {
  if (root == nullptr) return;
  // One buffer, reused: fresh memory for a text of megabytes costs more than
  // making it.
  std::string piece;
  piece.reserve(2 * kPieceBytes);
  walkThread(root, [&](const Post& p, size_t depth) {
    formatPost(piece, p, depth, raw);
    if (piece.size() >= kPieceBytes) {
      sink(piece);
      piece.clear();
    }
  });
  if (!piece.empty()) sink(piece);
}

std::string FormatWatchEvent(const nostr::Event& ev) {
  std::string title = ExtractTitle(ev);
  if (title.empty()) title = "(untitled)";
  auto npub = ShortNpubFromHex(ev.PubKey);
  std::string author = npub ? ShortNpub(*npub) : fallbackAuthor(ev.PubKey);

  std::string out = "[";
  out += ClockTime(ZonedTime::Local(ev.CreatedAt));
  out += "] ";
  out += author;
  out += " \u2014 ";
  base::AppendTerminalSafe(out, title);
  out += '\n';
  if (ev.Content.size() > kWatchContentBytes) {
    base::AppendTerminalSafe(out, PrefixOfWholeCharacters(ev.Content, kWatchContentBytes));
    out += "\u2026";
  } else {
    base::AppendTerminalSafe(out, ev.Content);
  }
  out += '\n';
  return out;
}

}  // namespace quorvell
