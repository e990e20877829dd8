/*
 * Builds backup sets from information dictionaries and from an XML property-list resource of
 * default sets. makeBackupSet chooses the concrete class by whether a query is given, and
 * backupSetWithInfo maps the dictionary keys onto it. backupSetsFromResourceFile reads and parses
 * the file, checks its shape, forces the calendar set's scope and converts the entries in file
 * order. queryOfBackupSet tests the concrete class the other way round.
 */
#include "model/BackupSetFactory.h"

#include <fstream>
#include <sstream>

#include "foundation/PropertyList.h"
#include "foundation/QVRLog.h"
#include "model/BackupSet.h"
#include "model/FilesystemBackupSet.h"
#include "model/SpotlightBackupSet.h"

namespace tavi {

namespace {

// The calendar set's folder is fixed, whatever the resource says.
constexpr char kCalendarSetName[] = "iCal";
// Replaces whatever Scopes the calendar entry carries with a one-element list.
constexpr char kCalendarScope[] = "~/Library/Calendars";
// A resource list is a few dozen lines.
constexpr std::streamoff kMaxResourceSize = 1024 * 1024;

// Gives nothing when the file cannot be opened, when tellg cannot report its size (it returns -1)
// or when it exceeds kMaxResourceSize; a 2 MiB file is refused before any byte is read.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxResourceSize) return std::nullopt;
    // Measuring left the read position at the end, so it has to be rewound.
    in.seekg(0);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> stringsOf(const Value& value) {
    std::vector<std::string> strings;
    for (const Value& item : value.asList()) {
        // Items of other types are skipped, so the list "a", 3, "b" gives two scopes.
        if (item.type() == Value::Type::String) strings.push_back(item.asString());
    }
    return strings;
}

}  // namespace

std::shared_ptr<BackupSet> makeBackupSet(int32_t ident, std::string name,
                                         std::optional<std::string> query,
                                         std::vector<std::string> scopes, bool active) {
    if (query) {
        return std::make_shared<SpotlightBackupSet>(ident, std::move(name), std::move(scopes),
                                                    std::move(*query), active);
    }
    return std::make_shared<FilesystemBackupSet>(ident, std::move(name), std::move(scopes), active);
}

std::optional<std::string> queryOfBackupSet(const BackupSet& set) {
    if (const auto* querySet = dynamic_cast<const SpotlightBackupSet*>(&set)) {
        return querySet->query();
    }
    return std::nullopt;
}

std::shared_ptr<BackupSet> backupSetWithInfo(const Dict& info) {
    // An absent Query and an empty one both mean no query here, whereas makeBackupSet still makes
    // a query set from an empty string.
    const std::string& query = lookup(info, kBackupSetInfoQueryKey).asString();
    return makeBackupSet(static_cast<int32_t>(lookup(info, kBackupSetInfoIdentKey).asInt()),
                         lookup(info, kBackupSetInfoNameKey).asString(),
                         query.empty() ? std::nullopt : std::optional<std::string>(query),
                         stringsOf(lookup(info, kBackupSetInfoScopesKey)),
                         lookup(info, kBackupSetInfoIsActiveKey).asBool());
}

std::optional<std::vector<std::shared_ptr<BackupSet>>> backupSetsFromResourceFile(
    const std::string& path) {
    const std::optional<std::string> text = readSmallFile(path);
    const std::optional<Value> list = text ? propertyListFromXML(*text) : std::nullopt;
    if (!list || list->type() != Value::Type::List) {
        QVRLogError("Could not read the default backup sets from %s", QVRLogName(path).c_str());
        return std::nullopt;
    }
    std::vector<std::shared_ptr<BackupSet>> sets;
    for (const Value& entry : list->asList()) {
        // A single entry that is not a dictionary rejects the whole file, so no partial list is
        // returned.
        if (entry.type() != Value::Type::Dict) {
            QVRLogError("Could not read the default backup sets from %s", QVRLogName(path).c_str());
            return std::nullopt;
        }
        // A copy, so the calendar scope can be written without touching the parsed list.
        Dict info = entry.asDict();
        if (lookup(info, kBackupSetInfoNameKey).asString() == kCalendarSetName) {
            info[kBackupSetInfoScopesKey] = List{Value(kCalendarScope)};
        }
        sets.push_back(backupSetWithInfo(info));
    }
    return sets;
}

}  // namespace tavi
