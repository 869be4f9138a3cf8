#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"

namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string, and it
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "base-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// Past the size of one read, with NUL and non-UTF-8 bytes kept as they are.
std::string largeText() {
  std::string text(200000, 'x');
  // Index 0 gets NUL and index 977 gets 209 (977 - 3 * 256), a byte that cannot stand before an
  // 'x' in valid UTF-8.
  for (size_t i = 0; i < text.size(); i += 977) text[i] = static_cast<char>(i % 256);
  return text;
}

TEST_F(ReadFile, WholeFileByteForByte) {
  for (const std::string& content : {std::string(), std::string("one line\n"), largeText()}) {
    auto got = base::ReadFile(write("f", content));
    ASSERT_TRUE(got) << got.error().onPath("f").message();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(ReadFile, FailuresNameTheCall) {
  std::string missing = (dir_ / "missing").string();
  auto got = base::ReadFile(missing);
  ASSERT_FALSE(got);
  EXPECT_STREQ(got.error().op, "open");
  EXPECT_EQ(got.error().errnum, ENOENT);
  EXPECT_EQ(got.error().onPath(missing).message(), "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read.
  got = base::ReadFile(dir_.string());
  ASSERT_FALSE(got);
  EXPECT_STREQ(got.error().op, "read");
  EXPECT_EQ(got.error().errnum, EISDIR);
}

TEST_F(ReadFile, ReadAllStartsAtTheCurrentOffsetOfAPipeOrFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  // While the write end is open a reader waits for more data; closing it lets ReadAll see end of
  // file after the five bytes.
  close(fds[1]);
  auto piped = base::ReadAll(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "piped");

  std::string text = largeText();
  int fd = open(write("f", text).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  auto rest = base::ReadAll(fd);
  close(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, text.substr(100));
}

// A secret is read as ReadAll reads, whether the file says its size (a
// regular file, from an offset or not) or not (a pipe, which makes the
// buffer move to larger ones several times).
TEST_F(ReadFile, ReadSecretReadsWhatReadAllReads) {
  std::string text = largeText();
  int fd = open(write("key", text).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto whole = base::ReadSecret(fd);
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  auto rest = base::ReadSecret(fd);
  close(fd);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(rest);
  EXPECT_EQ(whole->view(), text);
  EXPECT_EQ(rest->view(), text.substr(100));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string piped = text.substr(0, 3000);
  ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  close(fds[1]);
  auto fromPipe = base::ReadSecret(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(fromPipe);
  EXPECT_EQ(fromPipe->view(), piped);

  int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirFd, 0);
  auto fromDir = base::ReadSecret(dirFd);
  close(dirFd);
  ASSERT_FALSE(fromDir);
  EXPECT_STREQ(fromDir.error().op, "read");
  EXPECT_EQ(fromDir.error().errnum, EISDIR);
}

}  // namespace
