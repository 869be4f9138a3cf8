#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "nostr/relay/socket_reader.hpp"

namespace {

// A connected pair of stream sockets; the reader's end does not block.
struct SocketPair {
  int reader = -1, writer = -1;
  BIO* bio = nullptr;

  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    reader = fds[0];
    writer = fds[1];
    fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    bio = nostr::NewSocketReader(reader);
  }
  ~SocketPair() {
    if (bio) BIO_free(bio);
    closeWriter();
    if (reader >= 0) close(reader);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void write(const std::string& s) { ASSERT_EQ(::write(writer, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWriter() {
    if (writer >= 0) close(writer);
    writer = -1;
  }
  // Up to n bytes, as OpenSSL asks for them; nothing when the read fails.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    if (BIO_read_ex(bio, out.data(), n, &got) != 1) return "";
    out.resize(got);
    return out;
  }
};

TEST(SocketReader, HandsOutEveryByteInOrderWhateverTheSizesAsked) {
  SocketPair p;
  ASSERT_NE(p.bio, nullptr);
  // More than the reader's buffer, written as the socket takes it, read in
  // record-like pieces: a 5-byte header, then a body.
  std::string sent, got;
  for (size_t i = 0; sent.size() < 400000; i++) sent += static_cast<char>('a' + i * 7 % 26);
  size_t written = 0;
  for (int round = 0; got.size() < sent.size() && round < 100000; round++) {
    if (written < sent.size()) {
      ssize_t n = ::write(p.writer, sent.data() + written, std::min<size_t>(sent.size() - written, 50000));
      if (n > 0) written += static_cast<size_t>(n);
    }
    std::string piece = p.read(round % 2 == 0 ? 5 : 1 + round % 17000);
    if (piece.empty()) {
      ASSERT_TRUE(BIO_should_retry(p.bio) && BIO_should_read(p.bio)) << "at byte " << got.size();
      continue;
    }
    got += piece;
  }
  EXPECT_TRUE(got == sent) << got.size() << " bytes read of " << sent.size();
}

TEST(SocketReader, AnEmptySocketAsksForARetryAndAClosedOneEnds) {
  SocketPair p;
  ASSERT_NE(p.bio, nullptr);
  EXPECT_EQ(p.read(5), "");
  EXPECT_TRUE(BIO_should_retry(p.bio) && BIO_should_read(p.bio));
  EXPECT_FALSE(BIO_eof(p.bio));

  p.write("last");
  p.closeWriter();
  EXPECT_EQ(p.read(2), "la");
  EXPECT_EQ(BIO_ctrl_pending(p.bio), 2u);
  EXPECT_FALSE(BIO_eof(p.bio)) << "bytes are still here";
  EXPECT_EQ(p.read(100), "st");
  EXPECT_EQ(p.read(5), "");
  EXPECT_FALSE(BIO_should_retry(p.bio));
  EXPECT_TRUE(BIO_eof(p.bio));
}

TEST(SocketReader, AfterFallingBackWhatItHoldsComesFirstThenTheOtherBIO) {
  SocketPair p;
  ASSERT_NE(p.bio, nullptr);
  p.write("abcdef");
  EXPECT_EQ(p.read(2), "ab");

  BIO* pair = BIO_new(BIO_s_mem());
  ASSERT_NE(pair, nullptr);
  BIO_set_mem_eof_return(pair, -1);  // empty means "not yet", as a BIO pair says
  BIO_write(pair, "XYZ", 3);
  nostr::SocketReaderFallBackTo(p.bio, pair);
  BIO_free(pair);  // the reader holds its own reference

  // From here on the socket is asio's to read.
  p.write("for asio");
  EXPECT_EQ(BIO_ctrl_pending(p.bio), 4u + 3u);
  EXPECT_EQ(p.read(100), "cdef");
  EXPECT_EQ(p.read(100), "XYZ");
  EXPECT_EQ(p.read(100), "");
  EXPECT_TRUE(BIO_should_retry(p.bio) && BIO_should_read(p.bio));
  char rest[16];
  EXPECT_EQ(::read(p.reader, rest, sizeof rest), 8) << "the reader took bytes from the socket after falling back";
}

}  // namespace
