#include "server/store/db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/debug_text.h"

namespace quorvex::server::db {
namespace {

namespace fs = std::filesystem;

// Room a start needs on the disk: a new database's file, shared-memory
// index and write-ahead log after the schema batch came to about 700 KB
// (measured); an existing one needs at least its shared-memory index and the
// first frames of its log.
constexpr std::uintmax_t kNewDatabaseBytes = 1024 * 1024;
constexpr std::uintmax_t kExistingDatabaseBytes = 64 * 1024;

// The errno of asking for `mode` on `path` as this process's effective
// user, 0 when granted.
int access_error(const fs::path& path, int mode) {
  if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return 0;
  return errno;
}

// Refusals that waiting never changes: a read-only mount, a place of another
// user, a file where a folder should be.
bool is_refusal(int error) { return error == EROFS || error == EACCES || error == EPERM || error == ENOTDIR; }

// SQLite gives up on a path whose links go on past this many.
constexpr int kMaxLinks = 100;

// What is at `path` (links followed), or nothing when nothing is or it
// cannot be reached; `error` then holds the system's reason (ENOENT when
// nothing is there).
std::optional<struct stat> stat_of(const fs::path& path, int& error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  return info;
}

std::optional<struct stat> stat_of(const fs::path& path) {
  int error = 0;
  return stat_of(path, error);
}

bool is_symbolic_link(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// `path` with its symbolic links followed one by one, as SQLite follows them
// before it opens a database, to a file that need not exist (a dangling
// link leads to where SQLite would create the file); nothing when the links
// go round in a loop. Each folder on the way is named with its own links
// followed, so that an error names the real place.
std::optional<fs::path> follow_links(const fs::path& path) {
  fs::path at = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    if (!is_symbolic_link(at)) return at;
    std::error_code error;
    const fs::path target = fs::read_symlink(at, error);
    if (error) return at;
    // A relative link leads from the folder holding it; `/` keeps an
    // absolute one as it is.
    const fs::path next = at.parent_path() / target;
    const fs::path folder = fs::weakly_canonical(next.parent_path(), error);
    at = error || next.filename().empty() ? next : folder / next.filename();
  }
  return std::nullopt;
}

// `folder`, or when it does not exist yet the nearest folder above it that
// does: where it would be made, on the disk that would hold it. A path the
// system refuses to look into (a file on the way) is kept, so that the
// checks meet the reason.
fs::path nearest_existing(const fs::path& folder) {
  fs::path at = folder;
  int error = 0;
  while (!stat_of(at, error) && error == ENOENT && at.has_relative_path()) at = at.parent_path();
  return at.empty() ? fs::path(".") : at;
}

std::string with_reason(std::string text, int error) {
  return text + " (" + std::strerror(error) + ")";
}

// Why the journal file `path` (which SQLite must open for reading and
// writing beside a writable database) cannot serve, or nothing.
std::optional<std::string> journal_file_refuses(const fs::path& path, const char* what, bool database_writable) {
  const std::string name = std::string("its ") + what + " " + debug_quoted(path.string());
  // SQLite opens the journal files without following links (O_NOFOLLOW),
  // whatever the link leads to, and then only says "unable to open database
  // file".
  if (is_symbolic_link(path)) return with_reason(name + " is a symbolic link, which SQLite does not open", ELOOP);
  const std::optional<struct stat> info = stat_of(path);
  if (!info) return std::nullopt;
  if (S_ISDIR(info->st_mode)) return with_reason(name + " cannot be opened", EISDIR);
  if (!database_writable) return std::nullopt;
  const int error = access_error(path, R_OK | W_OK);
  if (is_refusal(error)) return with_reason(name + " refuses writes", error);
  return std::nullopt;
}

}  // namespace

std::string cannot_write(const fs::path& path) {
  return "cannot open the database " + debug_quoted(path.string()) + " for writing: ";
}

Result<std::vector<fs::path>> make_folders(const fs::path& path) {
  const fs::path holder = path.parent_path();
  const auto refused = [&](int error) -> Error {
    return Error{cannot_write(path) + with_reason("its folder " + debug_quoted(holder.string()) + " cannot be created",
                                                  error)};
  };
  // The folders to make, innermost first: those the system cannot find (a
  // file in the way, for one, then shows as mkdir's reason).
  std::vector<fs::path> missing;
  for (fs::path folder = holder; !folder.empty(); folder = folder.parent_path()) {
    if (const std::optional<struct stat> info = stat_of(folder)) {
      if (folder == holder && !S_ISDIR(info->st_mode)) return refused(ENOTDIR);
      break;
    }
    missing.push_back(folder);
    if (folder == folder.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (mkdir(folder->c_str(), 0777) == 0) {
      made.push_back(*folder);
    } else if (errno != EEXIST) {
      const int error = errno;
      remove_folders(made);
      return refused(error);
    }
  }
  return made;
}

void remove_folders(const std::vector<fs::path>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) rmdir(folder->c_str());
}

DatabaseFiles database_files(const fs::path& path) {
  DatabaseFiles files;
  files.named = path;
  files.database = follow_links(path).value_or(path);
  files.folder = files.database.parent_path();
  if (files.folder.empty()) files.folder = ".";
  files.wal = files.database.string() + "-wal";
  files.shm = files.database.string() + "-shm";
  return files;
}

std::optional<std::string> read_only_reason(const DatabaseFiles& files) {
  const std::optional<struct stat> info = stat_of(files.database);
  if (!info || S_ISDIR(info->st_mode)) return std::nullopt;
  const int error = access_error(files.database, W_OK);
  if (!is_refusal(error)) return std::nullopt;
  return std::string(std::strerror(error));
}

Status check_writable(const DatabaseFiles& files) {
  std::string start = cannot_write(files.named);
  if (files.database != files.named) start += "it links to " + debug_quoted(files.database.string()) + ": ";
  const auto refused = [&start](const std::string& what) -> Status { return Error{start + what}; };

  const fs::path place = nearest_existing(files.folder);
  if (const int error = access_error(place, W_OK | X_OK); is_refusal(error)) {
    return refused(with_reason("its folder " + debug_quoted(files.folder.string()) + " refuses writes", error));
  }
  int missing = 0;
  const std::optional<struct stat> database = stat_of(files.database, missing);
  const std::string name = "the file " + debug_quoted(files.database.string());
  // A loop of links, for one, is neither a file nor nothing.
  if (!database && missing != ENOENT) return refused(with_reason(name + " cannot be opened", missing));
  if (database) {
    if (S_ISDIR(database->st_mode)) return refused(with_reason(name + " cannot be opened", EISDIR));
    if (const int error = access_error(files.database, R_OK); is_refusal(error)) {
      return refused(with_reason(name + " cannot be opened", error));
    }
  }
  const bool writable = !read_only_reason(files);
  if (auto refusal = journal_file_refuses(files.wal, "write-ahead log", writable)) return refused(*refusal);
  if (auto refusal = journal_file_refuses(files.shm, "shared-memory file", writable)) return refused(*refusal);

  // A database served read-only writes nothing that needs room. A file
  // system that gives no sizes at all (some FUSE ones) is not judged.
  struct statvfs disk {};
  if (writable && statvfs(place.c_str(), &disk) == 0 && disk.f_blocks > 0) {
    const std::uintmax_t room = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
    if (room < (database ? kExistingDatabaseBytes : kNewDatabaseBytes)) {
      return refused(with_reason("the disk holding " + debug_quoted(files.folder.string()) + " is full", ENOSPC));
    }
  }
  return ok_status();
}

}  // namespace quorvex::server::db
