/*
 * Derives the names a prepared-file record is known by and maps each backup type to its record
 * constant.
 */
#include "model/PreparedFile.h"

#include "foundation/StringAdditions.h"

namespace tavi {

std::string PreparedFile::filteredFilename() {
    if (!filteredFilename_) {
        filteredFilename_ = qvrEscapeFilename(filename);
    }
    return *filteredFilename_;
}

std::string PreparedFile::manifestName() const {
    // When a stealth name is set it wins; for example, the category map is recorded as
    // "simple.map" instead of its local path.
    return stealthFilename ? *stealthFilename : filename;
}

const char* PreparedFile::backupTypeName(BackupType type) {
    switch (type) {
        case BackupType::Full:
            return KorvelPreparedFileBackupTypeFull;
        case BackupType::Patch:
            return KorvelPreparedFileBackupTypePatch;
        case BackupType::Deleted:
            return KorvelPreparedFileBackupTypeDeleted;
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer; it falls
    // back to Full.
    return KorvelPreparedFileBackupTypeFull;
}

}  // namespace tavi
