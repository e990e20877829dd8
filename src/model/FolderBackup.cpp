/*
 * Backs up a whole folder and restores it through one storage client. prepareFolder walks the
 * folder and hands each regular file and symbolic link to prepareFile. prepareFile enciphers the
 * content into a numbered fragment file under the work folder, then builds the file's patch info
 * from the writer's length and hash. upload sends the prepared list to the client in batches, and
 * restore turns the same list into a restore request aimed below a destination folder.
 */
#include "model/FolderBackup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/QVRLog.h"
#include "model/ManifestSync.h"
#include "model/PreparedFileUpload.h"
#include "model/RestoreRequestFiles.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRSOutputStream.h"

namespace tavi {

namespace fs = std::filesystem;

namespace {

// Enciphers what a full upload holds: a link's target text, or the file's
// data streamed through the prepare filter. Answers the plain byte count.
std::optional<int64_t> encipherContent(const std::string& path, bool link,
                                       QVROutputStream& cipher) {
    // A link uploads its own target text, not the content of what it points to; an unreadable link
    // gives nothing.
    if (link) {
        std::error_code ec;
        std::string target = fs::read_symlink(path, ec).string();
        if (ec) return std::nullopt;
        cipher.writeBytes(target.data(), target.size());
        return static_cast<int64_t>(target.size());
    }
    auto file = QVRFileInputStream::open(path);
    if (!file) return std::nullopt;
    QVRPrepareFilterInputStream reader(file);
    int64_t count = 0;
    // Reads pieces of up to 1 << 20 = 1,048,576 bytes; a missing or empty piece ends the loop, and
    // the count sums the bytes passed to the cipher.
    while (auto piece = reader.readData(1 << 20)) {
        if (piece->empty()) break;
        cipher.writeData(*piece);
        count += static_cast<int64_t>(piece->size());
    }
    // The filter passes the end through as an empty read; only the file itself ends.
    if (!file->eof() || !cipher.isOK()) return std::nullopt;
    return count;
}

}  // namespace

FolderBackup::FolderBackup(KorvelClient& client, Bytes key, std::string workFolder)
    : client_(client), key_(std::move(key)), workFolder_(std::move(workFolder)) {}

std::optional<PreparedFileList> FolderBackup::prepareFolder(const std::string& folder) {
    PreparedFileList files;
    std::error_code ec;
    // The error-code form never throws: the first error stops the walk, and the check after the
    // loop turns it into nothing.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // Directories and special files are skipped; a link counts as an entry of its own, since
        // the walk does not descend through links to directories.
        if (!it->is_symlink() && !it->is_regular_file()) continue;
        auto file = prepareFile(it->path().string());
        // One file that cannot be prepared discards the whole list.
        if (!file) return std::nullopt;
        files.push_back(file);
    }
    if (ec) return std::nullopt;
    return files;
}

PreparedFilePtr FolderBackup::prepareFile(const std::string& path) {
    struct stat info {};
    // lstat judges a link itself rather than its target, so a link to a missing file can still be
    // prepared.
    if (lstat(path.c_str(), &info) != 0) return nullptr;
    bool link = S_ISLNK(info.st_mode);
    auto file = std::make_shared<PreparedFile>();
    file->filename = path;
    // serial_ grows by one for each prepared file, so this object's fragment names run frag1,
    // frag2 and so on without repeating.
    file->segmentBasename = workFolder_ + "/frag" + std::to_string(++serial_);
    auto writer = std::make_shared<QVRRSOutputStream>(file->segmentBasename);
    QVRBlowfishFilterOutputStream cipher(writer, key_);
    auto plainSize = encipherContent(path, link, cipher);
    // The cipher is closed before the writer's length and hash are read; an empty hash counts as a
    // failure.
    if (!cipher.close() || !plainSize || writer->hash().empty()) {
        QVRLogError("Could not prepare %s", path.c_str());
        return nullptr;
    }
    // fileSize is the enciphered length that is uploaded; the plain byte count goes only into the
    // patch info.
    auto uploadSize = static_cast<int64_t>(writer->length());
    file->fileSize = static_cast<uint64_t>(uploadSize);
    file->hash = writer->hash();
    file->fragHashes = writer->fragHashes();
    // A file keeps its permission bits (mode & 07777); a link gets the fixed link attributes,
    // which restore later checks to recognise it.
    uint32_t attributes = link ? PatchInfo::kSymbolicLinkAttributes : (info.st_mode & 07777);
    file->patchInfo = PatchInfo::patchInfoWithHashString(
        0, PatchInfo::clampedTime(info.st_mtime), PatchInfo::kUnknownCTime, *plainSize, uploadSize,
        uploadSize, attributes, file->hash);
    return file->patchInfo ? file : nullptr;
}

bool FolderBackup::upload(const PreparedFileList& files, size_t batchSize,
                          KorvelClient::Error& error) {
    // With 5 files and batchSize 2, the batches are [0,2), [2,4) and [4,5). The first refused
    // batch stops the upload, and earlier batches stay sent.
    for (size_t start = 0; start < files.size(); start += batchSize) {
        auto end = std::min(files.size(), start + batchSize);
        PreparedFileList batch(files.begin() + static_cast<ptrdiff_t>(start),
                               files.begin() + static_cast<ptrdiff_t>(end));
        if (!client_.backupFiles(PreparedFileUpload::batchOf(batch), error)) return false;
    }
    return true;
}

bool FolderBackup::syncManifest(SQLiteManifest& manifest) {
    return ManifestSync::syncSqliteManifest(client_, manifest, false);
}

bool FolderBackup::restore(const PreparedFileList& files, const std::string& folder,
                           const std::string& destination, KorvelClient::Error& error) {
    RestoreRequest request;
    for (const auto& file : files) {
        RestoreFile record;
        record.filename = file->filename;
        // Each filename must begin with folder: for folder "/a" and file "/a/b/c", the destination
        // becomes destination + "/b/c".
        record.destination = destination + file->filename.substr(folder.size());
        // Every file prepareFile answers has patch info, so this dereference relies on the list
        // coming from prepareFolder.
        bool link = file->patchInfo->attributes() == PatchInfo::kSymbolicLinkAttributes;
        record.filetype = link ? kRestoreFileTypeSymbolicLink : "NSFileTypeRegular";
        request[record.filename] = record;
    }
    RestoreRequestFiles wanted(request);
    if (!client_.restoreFiles(wanted, key_, destination, error)) return false;
    // Success requires the request to be empty after restoreFiles returns, not only that the
    // client accepted it.
    return request.empty();
}

}  // namespace tavi
