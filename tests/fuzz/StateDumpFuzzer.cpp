// A configuration dump (state.dump) replayed into a new database: it is restored or refused
// with SQLiteException, and a refused one leaves no file behind.
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "foundation/SQLiteDump.h"
#include "foundation/SQLiteException.h"
#include "fuzz/FuzzSupport.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::set<std::string, std::less<>> tables = {"nodes", "sets", "settings",
                                                             "schema_version"};
    static const std::string path = fuzz::scratchFolder() + "/restored.db";
    try {
        restoreDatabaseFromDump(std::string(fuzz::text(data, size)), path, tables);
    } catch (const SQLiteException&) {
        if (access(path.c_str(), F_OK) == 0) abort();
        return 0;
    }
    unlink(path.c_str());
    return 0;
}
