/*
 * Reads the text in one pass with a cursor (position_). Each section-name line selects FILES or
 * USER parsing. File records go to onFile_ as each one ends, except those whose names are not
 * UTF-8; these collect in mergedFiles_ and are handed over together when the FILES section ends.
 * User lines go to onUserValue_.
 */
#include "model/ManifestReader.h"

#include <array>
#include <cstring>

#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

// The longest patch-line form has eight colon-separated fields.
constexpr size_t kMaxFields = 8;

}  // namespace

ManifestReader::ManifestReader(FileHandler onFile, UserHandler onUserValue)
    : onFile_(std::move(onFile)), onUserValue_(std::move(onUserValue)) {}

void ManifestReader::read(std::string_view text) {
    // Bytes that are not UTF-8 are read as they are: a name that an earlier version sent
    // unencoded keeps its bytes, and a patch or user line that holds them is only a bad line.
    text_ = text;
    position_ = 0;
    while (!atEnd()) {
        std::string_view section = nextLine();
        // An empty line where a section name is expected stops the whole read. A line naming
        // neither section is skipped, and the next line is read as a section name.
        if (section.empty()) {
            QVRLogWarning("Failed to read section name from manifest");
            break;
        }
        if (section == "FILES") {
            readFiles();
            handOverMergedFiles();
        } else if (section == "USER") {
            readUserValues();
        }
    }
}

std::string_view ManifestReader::nextLine() {
    if (atEnd()) {
        return {};
    }
    size_t end = text_.find('\n', position_);
    // A last line without "\n" runs to the end of the text. Then position_ passes the size, so
    // atEnd() turns true.
    if (end == std::string_view::npos) {
        end = text_.size();
    }
    std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    return line;
}

// A record is a name line, then patch lines, up to the first line without ':'. An empty name line
// ends the section.
void ManifestReader::readFiles() {
    for (;;) {
        std::string_view nameLine = nextLine();
        if (nameLine.empty()) {
            return;
        }
        std::string name = qvrUnescapeFilename(nameLine);
        versions_.clear();
        for (;;) {
            std::string_view line = nextLine();
            if (line.empty()) {
                QVRLogWarning("Failed to read patchline from manifest");
                break;
            }
            if (line.find(':') == std::string_view::npos) {
                break;
            }
            parsePatchLine(line, versions_);
        }
        nextLine();  // the line after the end line is never examined
        // Names that are not UTF-8 are appended to any earlier listing of the same name. They are
        // not handed over yet, so that all their versions arrive in one call.
        if (isValidUTF8(name)) {
            onFile_(name, versions_);
        } else {
            std::vector<PatchInfo>& merged = mergedFiles_[name];
            merged.insert(merged.end(), versions_.begin(), versions_.end());
        }
    }
}

void ManifestReader::handOverMergedFiles() {
    for (const auto& [name, versions] : mergedFiles_) onFile_(name, versions);
    mergedFiles_.clear();
}

void ManifestReader::readUserValues() {
    // Splits at the first '|', so values may contain '|': "a|b|c" gives key "a" and value "b|c".
    // An empty line ends the section.
    for (std::string_view line = nextLine(); !line.empty(); line = nextLine()) {
        size_t bar = line.find('|');
        if (bar == std::string_view::npos) {
            QVRLogWarning("Skipping bad line in USER section: %s", std::string(line).c_str());
            continue;
        }
        onUserValue_(line.substr(0, bar), line.substr(bar + 1));
    }
}

bool ManifestReader::parsePatchLine(std::string_view line, std::vector<PatchInfo>& versions) {
    std::array<std::string_view, kMaxFields> fields;
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t colon = line.find(':', start);
        std::string_view field = line.substr(
            start, colon == std::string_view::npos ? line.size() - start : colon - start);
        // A ninth field pushes count past kMaxFields, so the range check below rejects the line.
        if (count == kMaxFields) {
            count = kMaxFields + 1;
            break;
        }
        fields[count++] = field;
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (count < 5 || count > kMaxFields) {
        QVRLogWarning("Skipping invalid patchline: %s", std::string(line).c_str());
        return false;
    }
    // Forms without btime (7 and 5 fields) start one field later; forms
    // without ctime (6 and 5 fields) skip that field.
    const bool hasBtime = count == 8 || count == 6;
    // 8 fields carry btime and ctime, 7 only ctime, 6 only btime, 5 neither. Attributes appear
    // only in the forms that carry ctime.
    const bool hasCtime = count >= 7;
    size_t i = 0;
    uint32_t btime = hasBtime ? unsignedLongValue(fields[i++]) : 0;
    uint32_t mtime = unsignedLongValue(fields[i++]);
    uint32_t ctime = hasCtime ? unsignedLongValue(fields[i++]) : 0;
    int64_t fileSize = longLongValue(fields[i++], 10);
    int64_t compressedSize = longLongValue(fields[i++], 10);
    std::string_view hashText = fields[i++];
    int64_t patchSize = longLongValue(fields[i++], 10);
    // Attributes are written in octal.
    uint32_t attributes = hasCtime ? unsignedLongValue(fields[i], 8) : 0;

    Bytes hash = dataFromHexString(hashText);
    if (hash.size() != PatchInfo::kHashLength) {
        QVRLogWarning("Skipping patchline with incorrect hash length (should be %d bytes): %s",
                      static_cast<int>(PatchInfo::kHashLength), std::string(line).c_str());
        return false;
    }
    versions.emplace_back(btime, mtime, ctime, fileSize, compressedSize, patchSize, attributes,
                          hash.data());
    return true;
}

}  // namespace tavi
