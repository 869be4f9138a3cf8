#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Text that holds a secret and overwrites its bytes when it goes, so that
// the secret lives no longer than its holder. Move-only: a move takes the
// text over and wipes where it was, and a second holder is made by Copy,
// which wipes its own. It never grows, so no old buffer keeps the secret.
class SecretText {
 public:
  SecretText() = default;
  // Takes text over: the secret is copied in and text's bytes are wiped.
  explicit SecretText(std::string&& text);
  explicit SecretText(std::string_view text) : text_(text) {}
  explicit SecretText(const char* text) : text_(text) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  SecretText Copy() const { return SecretText(view()); }

 private:
  std::string text_;
};

// Overwrites bytes that held a secret with zeros (explicit_bzero: the
// compiler may not drop it as a dead store).
void WipeSecret(std::span<char> bytes);
void WipeSecret(std::span<uint8_t> bytes);
// Wipes the string's bytes and empties it.
void WipeSecret(std::string& s);

}  // namespace base
