#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/secret_text.hpp"

namespace {

const std::string kLong = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
const std::string kShort = "short key";  // held inside the string itself, not on the heap

// Whatever holds the secret, once it moves on only the new holder has it.
TEST(SecretText, AMoveLeavesNothingBehind) {
  for (const std::string& secret : {kLong, kShort}) {
    SCOPED_TRACE(secret);
    std::string given = secret;
    base::SecretText a(std::move(given));
    EXPECT_EQ(a.view(), secret);
    EXPECT_TRUE(given.empty());

    base::SecretText b(std::move(a));
    EXPECT_EQ(b.view(), secret);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.view(), "");

    base::SecretText c("other");
    c = std::move(b);
    EXPECT_EQ(c.view(), secret);
    EXPECT_TRUE(b.empty());
    base::SecretText& same = c;
    c = std::move(same);
    EXPECT_EQ(c.view(), secret);

    // A copy is a holder of its own: it goes without taking the secret along.
    {
      base::SecretText copy = c.Copy();
      EXPECT_EQ(copy.view(), secret);
      EXPECT_NE(copy.view().data(), c.view().data());
    }
    EXPECT_EQ(c.view(), secret);
  }
}

// The bytes themselves are overwritten, as a buffer the caller owns shows,
// and only the bytes given.
TEST(SecretText, WipingOverwritesTheBytes) {
  std::array<char, 64> chars;
  chars.fill('k');
  base::WipeSecret(std::span<char>(chars));
  for (char c : chars) EXPECT_EQ(c, '\0');

  std::array<uint8_t, 32> bytes;
  bytes.fill(0xa5);
  base::WipeSecret(std::span<uint8_t>(bytes).subspan(8, 16));
  for (size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], i >= 8 && i < 24 ? 0 : 0xa5) << i;
}

}  // namespace
