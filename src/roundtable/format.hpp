#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/event/event.hpp"
#include "roundtable/records.hpp"

namespace quorvell {

// The sessions table: DATE, TITLE, AUTHOR and NADDR columns aligned with two
// spaces of padding, one row per session in the order given. Dates are read
// in each session's own zone; titles are made safe for a terminal.
std::string FormatSessionList(std::span<const Session> sessions);

// The thread as an indented depth-first walk: every post a separator line
// (below the root), a heading with title, author and RFC 3339 time, its
// content lines and an empty line. Titles and content are made safe for a
// terminal (base::AppendTerminalSafe) unless raw, which writes them exactly
// as stored. nullptr gives "".
// Any depth is rendered without recursion.
std::string FormatThread(const Thread* root, bool raw);
// The same text handed to sink as it is made, in pieces of whole posts of
// about 64 KB, so that a long thread is never held whole. Nothing for nullptr.
void WriteThread(const Thread* root, bool raw, const std::function<void(std::string_view)>& sink);

// Appends one post at the given depth, made safe for a terminal unless raw.
void formatPost(std::string& out, const Post& post, size_t depth);
void formatPost(std::string& out, const Post& post, size_t depth, bool raw);

// "[HH:MM:SS] <author> — <title>\n<content>\n" for one event of a watched
// session; content longer than 200 bytes is cut at the last whole character
// within them and followed by "…". Title and content are made safe for a
// terminal.
std::string FormatWatchEvent(const nostr::Event& ev);

}  // namespace quorvell
