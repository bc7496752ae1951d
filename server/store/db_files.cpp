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

// What is at `path` (links followed), or nothing when nothing is.
std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::string with_reason(std::string text, int error) {
  return text + " (" + std::strerror(error) + ")";
}

// Why the journal file `path` (which SQLite must open for reading and
// writing beside a writable database) cannot serve, or nothing.
std::optional<std::string> journal_file_refuses(const fs::path& path, const char* what, bool database_writable) {
  const std::optional<struct stat> info = stat_of(path);
  if (!info) return std::nullopt;
  const std::string name = std::string("its ") + what + " " + debug_quoted(path.string());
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

DatabaseFiles database_files(const fs::path& path) {
  DatabaseFiles files;
  files.named = path;
  files.database = path;
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    fs::path target = fs::weakly_canonical(path, error);
    if (!error && !target.empty()) files.database = std::move(target);
  }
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

  if (const int error = access_error(files.folder, W_OK | X_OK); is_refusal(error)) {
    return refused(with_reason("its folder " + debug_quoted(files.folder.string()) + " refuses writes", error));
  }
  const std::optional<struct stat> database = stat_of(files.database);
  if (database) {
    const std::string name = "the file " + debug_quoted(files.database.string());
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
  if (writable && statvfs(files.folder.c_str(), &disk) == 0 && disk.f_blocks > 0) {
    const std::uintmax_t room = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
    if (room < (database ? kExistingDatabaseBytes : kNewDatabaseBytes)) {
      return refused(with_reason("the disk holding " + debug_quoted(files.folder.string()) + " is full", ENOSPC));
    }
  }
  return ok_status();
}

}  // namespace quorvex::server::db
