#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/json_writer.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "cli/command.hpp"
#include "toolkit/relay/nsec.hpp"

namespace quorvell::cli {
namespace {

// The folder part of a path as the user gave it: "." for a bare name.
std::string folderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last part of a path.
std::string baseNameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes a folder's entries, so that a name just linked there survives a
// crash. File systems that cannot sync a folder have nothing to flush.
int syncFolder(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

// Writes text to a file that must not exist yet, readable and writable by
// its owner alone whatever the umask. The key is written and synced under a
// temporary name in the same folder and only then linked to its own name,
// which link(2) refuses atomically when the name exists: the name never
// shows a half-written key, even after a kill or a crash, and a refusal or
// failure leaves nothing behind.
base::Result<void> writeNewKeyFile(const std::string& path, std::string_view text) {
  const std::string quoted = base::Quote(path);
  const std::string folder = folderOf(path);
  auto refused = [&] { return base::Fail("key file " + quoted + " already exists; not overwriting it"); };
  std::string temp = folder + "/." + baseNameOf(path) + ".XXXXXX";
  int fd;
  do {
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT)
      return base::Fail("cannot create key file " + quoted + ": folder " + base::Quote(folder) + " does not exist");
    if (exists(path)) return refused();
    return base::FailWrap("creating key file " + quoted, base::OsError("open", path, err));
  }
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return base::FailWrap("writing key file " + quoted, base::OsError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return base::FailWrap("writing key file " + quoted, base::OsError("close", path, err));
  }
  int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked == EEXIST) return refused();
  if (linked != 0) return base::FailWrap("creating key file " + quoted, base::OsError("link", path, linked));
  if (int err = syncFolder(folder); err != 0) {
    ::unlink(path.c_str());
    return base::FailWrap("writing key file " + quoted, base::OsError("fsync", folder, err));
  }
  return {};
}

}  // namespace

Command KeygenCommand() {
  Command c;
  c.name = "keygen";
  c.shortHelp = "Make a new key and save its nsec to a file";
  c.longHelp =
      "Makes a new Nostr key from the system's random source, writes its nsec to the file named by --out\n"
      "(created with mode 0600; an existing file is never overwritten) and prints the public key as an\n"
      "npub on standard output. With --output json it prints {\"npub\": ..., \"pubkey\": <hex>} instead.\n"
      "The secret key is never printed. Use the file as --nsec-file of the other commands.";
  c.flags = {{.name = "out", .help = "file to create for the new nsec", .required = true, .takesPath = true}};
  c.skipsStartup = true;
  c.run = [](Invocation& inv) -> base::Result<void> {
    const std::string path = inv.flag("out");
    if (path.empty()) return base::Fail("--out needs a file path");
    auto key = toolkit::GenerateKey();
    if (!key) return base::FailWrap("making a key", key.error());
    // Built in place: a string that grows leaves its old buffer unwiped.
    std::string text;
    text.reserve(key->Nsec.view().size() + 1);
    text.append(key->Nsec.view());
    text.push_back('\n');
    base::SecretText line(std::move(text));
    if (auto written = writeNewKeyFile(base::CleanPath(path), line.view()); !written) return written;
    // No configuration is loaded for this command, so only --output counts.
    if (inv.store().GetString("output") == "json") {
      base::JSONWriter w;
      base::JSONObject o(w, base::JSONObject::Layout::Indented);
      o.String("npub", key->Npub);
      o.String("pubkey", key->PublicKeyHex);
      o.Close();
      w.RawByte('\n');
      return inv.printOut(w.Buffer());
    }
    return inv.printOut(key->Npub + "\n");
  };
  return c;
}

}  // namespace quorvell::cli
