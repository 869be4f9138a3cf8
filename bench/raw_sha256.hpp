#pragma once

#include <openssl/sha.h>

#include <string_view>

// The floors hash as the program does, with OpenSSL's direct SHA-256
// functions: one-shot SHA256() looks the algorithm up on every call, which
// would put that lookup into the floor.
inline void RawSHA256Of(std::string_view bytes, unsigned char digest[32]) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, bytes.data(), bytes.size());
  SHA256_Final(digest, &sha);
#pragma GCC diagnostic pop
}
