#pragma once
// Where SQLite writes for one database, and whether it can, asked of the
// system before SQLite opens anything.
//
// SQLite follows a symbolic link to the file it names and keeps its
// write-ahead log (-wal) and shared-memory index (-shm) beside the file the
// link leads to. What refuses writes there (a read-only mount, a folder or
// file of another user, a folder where a file should be, a full disk) never
// heals by waiting, and SQLite itself only says "unable to open database
// file" or, finding a journal file it cannot write, serves every connection
// read-only without a word. So start-up looks first, ends at once naming the
// file and the system's reason, and leaves the place as it was.
//
// A database file that is itself read-only (in a folder that takes the
// journal files) is served for reading: that is a choice of its owner, and
// every page that only reads still works.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvex::server::db {

// Makes the folder that holds the database at `path` with whatever folders
// above it are missing; the folders it made, outermost first. On failure it
// removes what it made and answers `cannot open the database "<path>" for
// writing: its folder "<folder>" cannot be created (<the system's reason>)`.
Result<std::vector<std::filesystem::path>> make_folders(const std::filesystem::path& path);

// Removes the folders make_folders made, innermost first, each only while it
// is empty: what a failed start leaves of a data folder it had to make.
void remove_folders(const std::vector<std::filesystem::path>& made);

// The files of the database at `path` as SQLite will use them.
struct DatabaseFiles {
  std::filesystem::path named;     // as configured
  std::filesystem::path database;  // with symbolic links followed
  std::filesystem::path folder;    // the folder holding `database`
  std::filesystem::path wal;       // `database` + "-wal"
  std::filesystem::path shm;       // `database` + "-shm"
};

// Follows the symbolic links of `path` (its folder need not exist yet) as
// SQLite does, each link from the folder holding it, to a file that need not exist
// yet. Does not fail: a path that cannot be resolved (a loop of links) is
// taken as it is, and the checks below then meet the system's reason.
DatabaseFiles database_files(const std::filesystem::path& path);

// Whether the database can be opened for writing at `files`: an error of
// the form `cannot open the database "<named>" for writing: <what> (<the
// system's reason>)` when the folder refuses writes, the file cannot be
// opened (a folder, unreadable, a loop of links), a journal file beside it
// is a folder or a symbolic link (SQLite opens neither) or cannot be
// written while the file itself is writable, or the disk has no room for
// what a start needs. A folder not made yet is judged by the nearest one
// above it that exists, where it would be made. Reads the file system only.
Status check_writable(const DatabaseFiles& files);

// The start of every error that says the database cannot be opened for
// writing at all: `cannot open the database "<path>" for writing: `.
std::string cannot_write(const std::filesystem::path& path);

// Why SQLite will serve the existing database read-only (the system's reason
// that the file refuses writes), or nothing when it is writable or absent.
std::optional<std::string> read_only_reason(const DatabaseFiles& files);

}  // namespace quorvex::server::db
