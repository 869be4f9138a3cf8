/*
 * Checks how ResolveContent chooses and cleans its text: inline text first, then a file, then a
 * descriptor standing for standard input. Because the descriptor is a parameter, the tests can
 * pass pipes, a regular file, a device or a pseudo-terminal without touching the process's real
 * input, and -1 where it should play no part. File tests run inside a scratch directory; the
 * others need no fixture. Error messages are compared in full, so their wording is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "roundtable/content.hpp"

namespace {

namespace fs = std::filesystem;
using quorvell::ResolveContent;

// Expected whenever the descriptor is refused without being read: a character device, a closed
// descriptor or a terminal.
constexpr const char* kNoContent = "no content provided (use --content, --file, or pipe via stdin)";

// A scratch directory that is also the working directory for the test, so
// relative paths can be exercised.
class ContentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rt-content-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer, and tmpl holds
    // the real name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the scratch directory before deleting it, so the process is not left with a working
    // directory that no longer exists.
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }

  fs::path dir_, oldCwd_;
};

// A pipe whose read end stands in for standard input.
struct Pipe {
  // -1 marks an end that is closed or has been moved away; the destructor skips it.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  // Resetting the source to -1 leaves one owner per descriptor. Otherwise both destructors would
  // close the same number, which might by then belong to another file.
  Pipe(Pipe&& o) noexcept : fds{o.fds[0], o.fds[1]} { o.fds[0] = o.fds[1] = -1; }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // A reader sees end of file only after the write end is closed, so this must happen before
  // anything reads the pipe to its end on the same thread.
  void closeWrite() {
    close(fds[1]);
    fds[1] = -1;
  }
  int readEnd() const { return fds[0]; }
};

Pipe pipeWith(const std::string& text) {
  Pipe p;
  // The whole text is written before anyone reads, so it must fit in the pipe's buffer or this
  // call would block. Longer input needs a writer thread.
  EXPECT_EQ(write(p.fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  p.closeWrite();
  return p;
}

TEST_F(ContentFiles, InlineTextWinsAndIsKeptAsIs) {
  // The path does not exist, so any attempt to open it would turn this into an error.
  auto got = ResolveContent("  x  ", "does/not/exist.md", -1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "  x  ");
  // Standard input is not looked at either: a pipe with data stays unread.
  Pipe p = pipeWith("from stdin");
  ASSERT_TRUE(ResolveContent("inline", "", p.readEnd()));
  char c;
  EXPECT_EQ(read(p.readEnd(), &c, 1), 1);
}

TEST_F(ContentFiles, FileIsTrimmed) {
  // The bytes c2 a0 are a no-break space in UTF-8, so trimming covers more than ASCII white space.
  // The blank line inside the text stays.
  write("a.md", "\n\t  # Title\n\nbody \xc2\xa0\r\n");
  auto got = ResolveContent("", "a.md", -1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "# Title\n\nbody");
}

TEST_F(ContentFiles, PathIsCleanedLexicallyButQuotedAsGiven) {
  write("drafts/a.md", "draft");
  // "drafts/missing/.." does not exist on disk; cleaned it is "drafts".
  for (const char* path : {"./drafts//a.md", "drafts/missing/../a.md"}) {
    auto got = ResolveContent("", path, -1);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(*got, "draft");
  }
  auto missing = ResolveContent("", "./drafts//b.md", -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading content file \"./drafts//b.md\": No such file or directory");
}

// The blank file ends in an ideographic space (e3 80 80), which also counts as white space. In
// latin1.md, e9 opens a three-byte sequence but a newline follows, so the text is not UTF-8. A
// newline in a path is shown escaped in the message.
TEST_F(ContentFiles, FileErrors) {
  write("blank.md", " \n\t\xe3\x80\x80\n");
  write("latin1.md", "caf\xe9\n");
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"blank.md", "content file \"blank.md\" is empty"},
      {"latin1.md", "content file \"latin1.md\" is not valid UTF-8"},
      {"folder", "reading content file \"folder\": Is a directory"},
      {"nope\n.md", "reading content file \"nope\\n.md\": No such file or directory"},
  };
  for (const auto& c : cases) {
    // A failing file never falls back to standard input.
    Pipe p = pipeWith("stdin text");
    auto got = ResolveContent("", c.path, p.readEnd());
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ResolveContentStdin, Pipes) {
  // The white space case includes a line separator, U+2028 (e2 80 a8). In the last case c3
  // requires a continuation byte and 28 is not one.
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"trimmed", "  piped text\n\n", true, "piped text"},
      {"empty pipe", "", false, "stdin content is empty"},
      {"white space only", " \t\n\xe2\x80\xa8", false, "stdin content is empty"},
      {"not UTF-8", "\xc3\x28 text", false, "stdin content is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Pipe p = pipeWith(c.in);
    auto got = ResolveContent("", "", p.readEnd());
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(ResolveContentStdin, ReadsPastOneBufferfulFromAWriterThatIsStillWriting) {
  // At 1 MiB this exceeds the default pipe capacity on Linux, so the writer blocks until the
  // reader drains it. Distinct first and last bytes reveal a lost head or tail.
  std::string big(1 << 20, 'x');
  big[0] = 'A';
  big.back() = 'Z';
  Pipe p;
  std::thread writer([&] {
    size_t done = 0;
    while (done < big.size()) {
      // A write may accept only part of the data, so the loop continues from the count done so
      // far.
      ssize_t n = write(p.fds[1], big.data() + done, big.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    p.closeWrite();
  });
  auto got = ResolveContent("", "", p.readEnd());
  // Join before the assertions: an ASSERT that returned early would destroy a joinable thread and
  // terminate the program.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, big);
}

TEST(ResolveContentStdin, RefusesCharacterDevicesAndBadDescriptors) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  // Reading /dev/null gives end of file at once, so without a check on the kind of descriptor the
  // error would be "stdin content is empty".
  auto got = ResolveContent("", "", devnull);
  close(devnull);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNoContent);

  int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(closed);
  auto bad = ResolveContent("", "", closed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kNoContent);
}

TEST(ResolveContentStdin, RegularFileOnStdin) {
  std::string tmpl = (fs::temp_directory_path() / "rt-stdin-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\nredirected\n", 12), 12);
  // Writing left the offset at the end of the file; without rewinding there would be nothing to
  // read.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  auto got = ResolveContent("", "", fd);
  close(fd);
  unlink(tmpl.c_str());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "redirected");
}

TEST(ResolveContentStdin, RefusesATerminalWithoutWaiting) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other side of the pseudo-terminal can be opened only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);

  // Runs on its own thread so that a blocking read shows up as a timeout below.
  auto pending = std::async(std::launch::async, [slave] { return ResolveContent("", "", slave); });
  // Nothing is ever typed. Should the terminal be read after all, finish the
  // line so the test fails instead of hanging.
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ASSERT_EQ(write(master, "typed\n", 6), 6);
    ADD_FAILURE() << "ResolveContent waited for terminal input";
  }
  auto got = pending.get();
  close(slave);
  close(master);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kNoContent);
}

TEST(ResolveContentInline, MustBeUTF8) {
  // The byte ff cannot occur in UTF-8, while the four-byte sequence further down is well formed
  // and must pass.
  auto got = ResolveContent("ok \xff", "", -1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "content is not valid UTF-8");
  auto fine = ResolveContent("\xf0\x9f\x9a\x80 ok", "", -1);
  ASSERT_TRUE(fine);
}

}  // namespace
