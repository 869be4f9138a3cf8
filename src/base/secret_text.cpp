#include "base/secret_text.hpp"

#include <string.h>

namespace base {

void WipeSecret(std::span<char> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void WipeSecret(std::span<uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

void WipeSecret(std::string& s) {
  WipeSecret(std::span<char>(s.data(), s.size()));
  s.clear();
}

// Copies, then wipes the source while it still holds its bytes: a moved-from
// string may keep them in its own inline buffer.
SecretText::SecretText(std::string&& text) : text_(text) { WipeSecret(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { WipeSecret(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    WipeSecret(text_);
    text_ = other.text_;
    WipeSecret(other.text_);
  }
  return *this;
}

SecretText::~SecretText() { WipeSecret(text_); }

}  // namespace base
