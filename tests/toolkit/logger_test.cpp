#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "tempdir.hpp"
#include "toolkit/log/logger.hpp"

namespace {

using toolkit::Attr;
using toolkit::Level;

// Pins the local time zone for the formatting tests.
class TZ {
 public:
  explicit TZ(const char* tz) {
    env_.set("TZ", tz);
    // The C library keeps its own copy of the zone rules, so a changed TZ takes effect reliably
    // only after tzset().
    tzset();
  }
  ~TZ() { tzset(); }

 private:
  qvtest::EnvGuard env_;
};

// Sends this process's standard error to a file for one scope.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::string& path) {
    // Text already buffered belongs to the old target and must leave before descriptor 2 is
    // switched.
    std::fflush(stderr);
    // This duplicate is the only way back to the original standard error once dup2 has replaced
    // it.
    saved_ = dup(2);
    // O_TRUNC makes each capture start empty, so a second capture to the same path holds only its
    // own records.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() {
    // Flushed while the file is still the target; otherwise text buffered in the scope would come
    // out on the restored stream.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(ParseLogLevel, NamesIgnoreCaseOthersAreInfo) {
  // Only case is forgiven. Blanks are not trimmed, so " debug" means Info, and WARNING is not an
  // alias of warn.
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug}, {"Warn", Level::Warn}, {"error", Level::Error},
      {"info", Level::Info},   {"", Level::Info},       {"WARNING", Level::Info}, {"TRACE", Level::Info},
      {" debug", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit::ParseLogLevel(c.name), c.want) << c.name;
  // The numbers are pinned as well as the names, so renumbering the enum fails here.
  EXPECT_EQ(static_cast<int>(Level::Debug), -4);
  EXPECT_EQ(static_cast<int>(Level::Error), 8);
}

TEST(LogRecords, TextRecordQuotesWhereNeeded) {
  TZ tz("UTC0");
  // One attribute for each quoting rule: a space, nothing at all, an equals sign, a quote, a
  // newline and an invalid byte each force quotes. Numbers, booleans and valid UTF-8 stay bare.
  std::vector<Attr> attrs{{"relay", "wss://r.example"},
                          {"error", "dial tcp: connection refused"},
                          {"empty", ""},
                          {"eq", "a=b"},
                          {"quote", "say \"hi\""},
                          {"nl", "a\nb"},
                          {"count", 3},
                          {"ok", true},
                          {"ratio", 0.5},
                          {"utf8", "caf\xc3\xa9"},
                          {"bad", "\xff"}};
  // The time is in milliseconds since the epoch, so 1234 prints as 00:00:01.234, and a zero offset
  // prints as Z.
  EXPECT_EQ(toolkit::FormatTextRecord(1234, Level::Warn, "relay connection failed, retrying", attrs),
            "time=1970-01-01T00:00:01.234Z level=WARN msg=\"relay connection failed, retrying\" "
            "relay=wss://r.example error=\"dial tcp: connection refused\" empty=\"\" eq=\"a=b\" "
            "quote=\"say \\\"hi\\\"\" nl=\"a\\nb\" count=3 ok=true ratio=0.5 utf8=caf\xc3\xa9 bad=\"\\xff\"");
  EXPECT_EQ(toolkit::FormatTextRecord(0, Level::Info, "single", {}), "time=1970-01-01T00:00:00.000Z level=INFO msg=single");
}

TEST(LogRecords, TimeCarriesTheLocalOffset) {
  // POSIX zone strings count the offset westwards, so -05:30 lies east of UTC and prints as
  // +05:30.
  TZ tz("XST-05:30");
  EXPECT_EQ(toolkit::FormatTextRecord(0, Level::Debug, "m", {}), "time=1970-01-01T05:30:00.000+05:30 level=DEBUG msg=m");
  // Three hours west, the epoch falls at 21:00 on the day before, which also moves the date back
  // into 1969. This object takes over from tz, which is still in scope.
  TZ west("YST+03");
  std::vector<Attr> none;
  EXPECT_EQ(toolkit::FormatJSONRecord(999, Level::Error, "m", none),
            "{\"time\":\"1969-12-31T21:00:00.999-03:00\",\"level\":\"ERROR\",\"msg\":\"m\"}");
}

TEST(LogRecords, JSONRecordEscapesAndTypes) {
  TZ tz("UTC0");
  std::vector<Attr> attrs{{"s", "<a&b> \"q\" \\ \t\x01"}, {"n", -7}, {"u", 7u}, {"b", false}, {"sep", "\xe2\x80\xa8"},
                          {"bad", "x\xffy"}};
  EXPECT_EQ(toolkit::FormatJSONRecord(0, Level::Info, "authenticated with relay", attrs),
            "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"INFO\",\"msg\":\"authenticated with relay\","
            "\"s\":\"<a&b> \\\"q\\\" \\\\ \\t\\u0001\",\"n\":-7,\"u\":7,\"b\":false,\"sep\":\"\\u2028\","
            "\"bad\":\"x\\ufffdy\"}");
}

TEST(LogRecords, DefaultRecordIsDateTimeLevelMessageAttrs) {
  TZ tz("UTC0");
  std::vector<Attr> attrs{{"session", "30023:ab:quorvell/26-03-26/opening-remarks"}, {"error", "Close() called"}};
  // 365 days of 86400000 ms reach exactly 1 January 1971, as 1970 was no leap year. The LL is
  // needed because the product does not fit in 32 bits. The message stays unquoted despite its
  // spaces; only attribute values are quoted.
  EXPECT_EQ(toolkit::FormatDefaultRecord(86400000LL * 365, Level::Info, "watching for new posts", attrs),
            "1971/01/01 00:00:00 INFO watching for new posts session=30023:ab:quorvell/26-03-26/opening-remarks "
            "error=\"Close() called\"");
}

TEST(NewLogger, FileIsCreated0600AndAppendedNeverTruncated) {
  qvtest::Scratch tmp;
  std::string path = tmp.at("quorvell.log");
  // With a umask of 0 nothing is masked off, so 0600 can come only from the mode the logger asks
  // for.
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  {
    // Declared before the logger, so the logger is destroyed while standard error is still
    // redirected.
    CaptureStderr cap(tmp.at("stderr"));
    auto logger = toolkit::NewLogger("info", "", path);
    ASSERT_TRUE(logger) << logger.error().message();
    (*logger)->Info("first", {{"n", 1}});
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    CaptureStderr cap(tmp.at("stderr"));
    // The second logger uses another format on the same path: a text line followed by a JSON line
    // proves that the file was appended to.
    auto logger = toolkit::NewLogger("info", "json", path);
    ASSERT_TRUE(logger);
    (*logger)->Warn("second");
  }
  std::string text = qvtest::Slurp(path);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(text.substr(0, nl).find(" level=INFO msg=first n=1"), std::string::npos) << text;
  EXPECT_NE(text.substr(nl + 1).find("\"level\":\"WARN\",\"msg\":\"second\"}\n"), std::string::npos) << text;
  // Every record also went to standard error, in the same form.
  EXPECT_NE(qvtest::Slurp(tmp.at("stderr")).find("\"msg\":\"second\""), std::string::npos);
}

TEST(NewLogger, ExistingFileKeepsItsContentAndMode) {
  qvtest::Scratch tmp;
  std::string path = tmp.write("old.log", "earlier line\n");
  // chmod ignores the umask, and 0640 differs from the 0600 of a new file, so a logger that reset
  // the mode would be caught.
  chmod(path.c_str(), 0640);
  CaptureStderr cap(tmp.at("stderr"));
  auto logger = toolkit::NewLogger("", "", path);
  ASSERT_TRUE(logger);
  (*logger)->Error("later");
  // Read while the logger is still alive: a record must have reached the file by the time the
  // logging call returns.
  std::string text = qvtest::Slurp(path);
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find("level=ERROR msg=later"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(NewLogger, LevelAndFormatChoice) {
  qvtest::Scratch tmp;
  struct Case {
    const char* level;
    const char* format;
    bool debugShown, infoShown;
    bool json;
  } cases[] = {
      {"debug", "json", true, true, true},
      {"", "", false, true, false},
      {"warn", "JSON", false, false, false},  // only lower-case "json" selects JSON
      {"nonsense", "text", false, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.format);
    // Loggers append, so each case needs a file of its own.
    std::string path = tmp.at("log" + std::to_string(i++));
    {
      CaptureStderr cap(tmp.at("stderr"));
      auto logger = toolkit::NewLogger(c.level, c.format, path);
      ASSERT_TRUE(logger);
      (*logger)->Debug("d-record");
      (*logger)->Info("i-record");
      (*logger)->Warn("w-record");
    }
    std::string text = qvtest::Slurp(path);
    EXPECT_EQ(text.find("d-record") != std::string::npos, c.debugShown);
    EXPECT_EQ(text.find("i-record") != std::string::npos, c.infoShown);
    EXPECT_NE(text.find("w-record"), std::string::npos);
    // rfind with position 0 tests only the start of the text, where a JSON record opens with its
    // time.
    EXPECT_EQ(text.rfind("{\"time\":", 0) == 0, c.json) << text;
  }
}

TEST(NewLogger, UnopenableFileIsTheSystemError) {
  qvtest::Scratch tmp;
  std::string path = tmp.at("no/such/dir/x.log");
  auto logger = toolkit::NewLogger("info", "", path);
  ASSERT_FALSE(logger);
  // The system's reason is expected in lower case, after the operation and the path. The missing
  // parent directories are not created.
  EXPECT_EQ(logger.error().message(), "open " + path + ": no such file or directory");
  auto dir = toolkit::NewLogger("info", "", tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + tmp.path() + ": is a directory");
}

// Records from many threads arrive whole, one per line.
TEST(NewLogger, ConcurrentRecordsNeverInterleave) {
  qvtest::Scratch tmp;
  std::string path = tmp.at("c.log");
  // Eight threads of 200 records make 1600 lines. Each payload is 300 copies of the thread's own
  // letter, a for thread 0 up to h for thread 7, so a mixed line shows.
  constexpr int kThreads = 8, kRecords = 200;
  {
    CaptureStderr cap(tmp.at("stderr"));
    auto logger = toolkit::NewLogger("info", "json", path);
    ASSERT_TRUE(logger);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the logger is shared by reference.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRecords; ++r)
          (*logger)->Info("concurrent record", {{"thread", t}, {"payload", std::string(300, static_cast<char>('a' + t))}});
      });
    // All threads must end before the block destroys the logger they use.
    for (auto& th : threads) th.join();
  }
  std::string text = qvtest::Slurp(path);
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    ASSERT_EQ(line.rfind("{\"time\":", 0), 0u) << line.substr(0, 80);
    ASSERT_EQ(line.back(), '}');
    // The 9 skips the length of "thread": with its quotes and colon, and stoi stops at the comma
    // after the number.
    int t = std::stoi(line.substr(line.find("\"thread\":") + 9));
    EXPECT_NE(line.find(std::string(300, static_cast<char>('a' + t))), std::string::npos);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

TEST(DefaultLogger, ReplaceableAndDropsBelowInfo) {
  qvtest::Scratch tmp;
  // Kept so that the process-wide default can be put back at the end.
  auto original = toolkit::DefaultLogger();
  ASSERT_TRUE(original);
  EXPECT_FALSE(original->Enabled(Level::Debug));
  EXPECT_TRUE(original->Enabled(Level::Info));
  {
    // The logger exists before the redirection, yet its output must land in the file.
    CaptureStderr cap(tmp.at("stderr"));
    original->Debug("hidden");
    original->Info("shown", {{"k", "v w"}});
  }
  std::string err = qvtest::Slurp(tmp.at("stderr"));
  EXPECT_EQ(err.find("hidden"), std::string::npos);
  // "2006/01/02 15:04:05 INFO shown k=\"v w\""
  ASSERT_GE(err.size(), 20u);
  // The clock varies, so only the punctuation of the date and time is checked. They fill 19
  // characters, and the fixed rest starts at index 19.
  EXPECT_EQ(err[4], '/');
  EXPECT_EQ(err[7], '/');
  EXPECT_EQ(err[13], ':');
  EXPECT_EQ(err.substr(19), " INFO shown k=\"v w\"\n");

  // An empty path asks for no log file and is not an error.
  auto replacement = toolkit::NewLogger("debug", "", "");
  ASSERT_TRUE(replacement);
  toolkit::SetDefaultLogger(*replacement);
  // Compares the loggers themselves: the default must be the very one that was set, not an
  // equivalent.
  EXPECT_EQ(toolkit::DefaultLogger(), *replacement);
  EXPECT_TRUE(toolkit::DefaultLogger()->Enabled(Level::Debug));
  toolkit::SetDefaultLogger(original);
}

}  // namespace
