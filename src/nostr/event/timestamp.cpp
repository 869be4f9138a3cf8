/*
 * Converts between the system clock and whole Unix seconds; Now drops the fraction of a second.
 */
#include <chrono>

#include "nostr/event/event.hpp"

namespace nostr {

Timestamp Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point Time(Timestamp t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

}  // namespace nostr
