#pragma once

#include <string>

namespace tavi {

// Writes state.dump, the text copy of state.db from which a damaged state.db is rebuilt. The
// sqlite3 program (absolute path, argument list, no shell) dumps the database; its output goes
// to a new temporary file beside the dump (mode 0660, never through a symbolic link) that
// replaces the old dump only when the program succeeded and the dump is complete, so a failed
// run leaves the previous dump as it was. Any thread; one writer at a time per folder.
class StateDumpWriter {
  public:
    static constexpr char kSqlite3Path[] = "/usr/bin/sqlite3";
    static constexpr unsigned kFileMode = 0660;

    explicit StateDumpWriter(std::string sqlite3Path = kSqlite3Path)
        : sqlite3Path_(std::move(sqlite3Path)) {}

    // Raises QVRException "DumpError" (its reason says what failed); nothing is left behind.
    void writeDump(const std::string& databasePath, const std::string& dumpPath) const;

  private:
    std::string dumpText(const std::string& databasePath) const;

    std::string sqlite3Path_;
};

}  // namespace tavi
