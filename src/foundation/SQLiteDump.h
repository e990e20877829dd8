#pragma once

#include <optional>
#include <set>
#include <string>

namespace tavi {

// Rebuilding a database from a text dump as the sqlite3 program's ".dump" writes it.

// The dump at `path`; std::nullopt when there is none. A symbolic link, something other than a
// regular file, an unreadable or an implausibly large file raise SQLiteException.
std::optional<std::string> readDumpFile(const std::string& path);

// Replays `dump` into a new database file at `path` (a file left there, and its journal, are
// removed first). Only what a dump of `tables` holds is allowed: BEGIN/COMMIT, "PRAGMA
// foreign_keys", CREATE TABLE and INSERT of those tables and the functions a dump uses to write
// special characters. Anything else (ATTACH, other tables, indexes, triggers, views, other
// pragmas, dot-commands) is refused, as is a dump that ends inside its transaction, a value
// above 1 MiB and an expression nested deeper than a dump writes one. On failure nothing is left
// at `path` and SQLiteException says what failed, and on which line.
void restoreDatabaseFromDump(const std::string& dump, const std::string& path,
                             const std::set<std::string, std::less<>>& tables);

}  // namespace tavi
