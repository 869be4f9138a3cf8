#include "roundtable/records.hpp"

namespace quorvell {
namespace {

// Detaches every descendant into a flat list before anything is destroyed,
// so no destructor ever sees a node that still has children.
void releaseIteratively(std::vector<Thread>& children) {
  if (children.empty()) return;
  std::vector<Thread> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    Thread t = std::move(pending.back());
    pending.pop_back();
    for (auto& c : t.Children) pending.push_back(std::move(c));
    t.Children.clear();
  }
}

}  // namespace

std::string_view RoleName(Role r) {
  switch (r) {
    case Role::Anchor:
      return "anchor";
    case Role::Topic:
      return "topic";
    case Role::Reply:
      return "reply";
  }
  return "";
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    releaseIteratively(Children);
    Root = std::move(other.Root);
    Children = std::move(other.Children);
  }
  return *this;
}

Thread::~Thread() { releaseIteratively(Children); }

}  // namespace quorvell
