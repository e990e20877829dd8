#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Value.h"

namespace tavi {

class BackupSet;

// Keys of a set's information dictionary, as the default-sets resource writes them.
inline constexpr char kBackupSetInfoNameKey[] = "Name";
inline constexpr char kBackupSetInfoQueryKey[] = "Query";
inline constexpr char kBackupSetInfoIsActiveKey[] = "IsActive";
inline constexpr char kBackupSetInfoScopesKey[] = "Scopes";
inline constexpr char kBackupSetInfoIdentKey[] = "Ident";

// A metadata-query set when `query` is present (an empty query included), otherwise a folder set.
std::shared_ptr<BackupSet> makeBackupSet(int32_t ident, std::string name,
                                         std::optional<std::string> query,
                                         std::vector<std::string> scopes, bool active);
// The query of a metadata-query set; nothing for a folder set.
std::optional<std::string> queryOfBackupSet(const BackupSet& set);

// A set from an information dictionary: a query set when "Query" is present and not empty;
// a missing "Ident" gives 0.
std::shared_ptr<BackupSet> backupSetWithInfo(const Dict& info);

// The sets of a "BackupSets" resource file (a property list holding an array of information
// dictionaries), in order; an entry named exactly "iCal" gets the one scope
// "~/Library/Calendars". Nothing (logged) when the file cannot be read or is not such a list.
std::optional<std::vector<std::shared_ptr<BackupSet>>> backupSetsFromResourceFile(
    const std::string& path);

}  // namespace tavi
