/*
 * Saves, loads and compares the per-file tables of block digests used to send only changed blocks.
 * archivedData writes a little-endian layout with put and putBytes, and signatureFromArchivedData
 * reads it back through ArchiveReader, which turns any overrun into one ok flag checked at the
 * end. A stored file is read only when readTrustedFile finds it regular, owned by this user and
 * not writable by group or others. It is written through replaceFile's temporary file and rename,
 * and removeLeftoverTemporaryFiles clears the temporaries a killed save left.
 * changedBlocksFromBaselineSignature compares two tables position by position.
 */
#include "transfer/RDiffSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/TestKillPoint.h"

namespace tavi {

namespace {

// Layout, integers little-endian: magic, format version (u32), path length
// (u32) and bytes, block size, backup time, modification time (u32 each),
// file size, patch size (i64 each), patch hash (20 bytes), digest table
// length (u64) and bytes. Nothing may follow.
constexpr char kMagic[8] = {'T', 'A', 'V', 'I', 'R', 'S', 'I', 'G'};
// A digest table this large would describe a file of petabytes.
constexpr uint64_t kMaxArchiveSize = uint64_t{1} << 30;

// Emits the bytes lowest first, shifting the unsigned form so a negative value's shifts are
// defined; int32_t 1 gives 01 00 00 00.
template <typename T>
void put(Bytes& out, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void putBytes(Bytes& out, const uint8_t* data, size_t length) {
    out.insert(out.end(), data, data + length);
}

// Reads the layout front to back; any read past the end clears ok.
class ArchiveReader {
  public:
    explicit ArchiveReader(const Bytes& data) : data_(data) {}

    bool ok = true;

    // Assembles the bytes lowest first, mirroring put; after a failed takeBytes it answers 0, so
    // callers can keep reading and check ok once at the end.
    template <typename T>
    T take() {
        std::make_unsigned_t<T> bits = 0;
        const uint8_t* bytes = takeBytes(sizeof(T));
        for (size_t i = 0; bytes != nullptr && i < sizeof(T); ++i) {
            bits |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
        }
        return static_cast<T>(bits);
    }
    // nullptr (and ok false) when fewer than length bytes remain.
    const uint8_t* takeBytes(uint64_t length) {
        // Compared against the bytes remaining rather than pos_ + length, so a huge length read
        // from the data cannot wrap around; once ok is false, every later take fails too.
        if (!ok || length > data_.size() - pos_) {
            ok = false;
            return nullptr;
        }
        const uint8_t* bytes = data_.data() + pos_;
        pos_ += length;
        return bytes;
    }
    // Lets the parser reject data that carries bytes after the digest table.
    bool atEnd() const { return pos_ == data_.size(); }

  private:
    const Bytes& data_;
    size_t pos_ = 0;
};

// The file's bytes when it can be trusted: a regular file of this user that
// nobody else may write. nullopt otherwise (a missing file silently).
std::optional<Bytes> readTrustedFile(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at the signature path fail to open instead of being
    // followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            QVRLogWarning("Could not read signature file %s", QVRLogName(path).c_str());
        return std::nullopt;
    }
    struct stat info;
    std::optional<Bytes> data;
    // The checks run on the open descriptor, so the file judged is the one that is read; the size
    // cap keeps an oversized file from being loaded.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<uint64_t>(info.st_size) > kMaxArchiveSize) {
        QVRLogWarning("Ignoring untrusted signature file %s", QVRLogName(path).c_str());
    } else {
        data.emplace(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < data->size()) {
            ssize_t n = ::read(fd, data->data() + done, data->size() - done);
            // An interrupted read is retried; end of file or an error stops the loop, and the
            // resize below keeps only the bytes that arrived.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        data->resize(done);
    }
    ::close(fd);
    return data;
}

// Loops because write may move fewer bytes than asked; EINTR is retried, and a write that moves
// nothing or fails answers false.
bool writeAll(int fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

constexpr char kTemporarySuffix[] = ".XXXXXX";
// A signature's name is the hex of a 20-byte hash: 40 characters.
constexpr size_t kNameLength = 2 * RDiffSignature::kHashLength;

// A name that replaceFile's temporary file has: a signature's name (lowercase hex) and
// mkstemp's suffix ('.' and six letters or digits).
bool isTemporaryName(std::string_view name) {
    auto isLowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto isAlphanumeric = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    // A name of 40 lowercase hex digits followed by ".a1B2c3" is 47 characters and matches;
    // uppercase hex in the first 40 characters does not.
    return name.size() == kNameLength + sizeof kTemporarySuffix - 1 && name[kNameLength] == '.' &&
           std::all_of(name.begin(), name.begin() + kNameLength, isLowerHex) &&
           std::all_of(name.begin() + kNameLength + 1, name.end(), isAlphanumeric);
}

// Writes data to a new private file beside path and renames it over path,
// so a reader sees the old file or the new one, never a mix.
bool replaceFile(const std::string& path, const Bytes& data) {
    // mkstemp replaces the six X's in place, so temporary then names the file it created.
    std::string temporary = path + kTemporarySuffix;
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return false;
    // Mode 0600 is set before any data goes in, whatever the process umask.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, data);
    // The close result counts too, and the file is closed whether or not the writes succeeded.
    ok = ::close(fd) == 0 && ok;
    TestKillPoint::reach("signature-written");
    // Renamed only after a complete write, so an interrupted save leaves the old signature plus a
    // temporary file for removeLeftoverTemporaryFiles.
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

RDiffSignature::RDiffSignature(std::string filePath, uint32_t blockSize)
    : filePath_(std::move(filePath)), blockSize_(blockSize) {}

// The stored name derives from the file path through shaHashUTF8, so one folder holds the
// signature of every file.
std::string RDiffSignature::pathToSignatureForFile(const std::string& filePath) {
    std::string folder = rdiffSignaturesDirectory();
    return folder.empty() ? "" : folder + "/" + shaHashUTF8(filePath);
}

std::shared_ptr<RDiffSignature> RDiffSignature::signatureForFile(const std::string& filePath) {
    std::string path = pathToSignatureForFile(filePath);
    // No signature folder means no signature, not an error.
    if (path.empty()) return nullptr;
    std::optional<Bytes> data = readTrustedFile(path);
    if (!data) return nullptr;
    auto signature = signatureFromArchivedData(*data);
    // A missing or untrusted file has already been handled, quietly or with its own warning; only
    // a parse failure is logged here.
    if (signature == nullptr)
        QVRLogWarning("Malformed signature file %s", QVRLogName(path).c_str());
    return signature;
}

Bytes RDiffSignature::archivedData() const {
    Bytes out(std::begin(kMagic), std::end(kMagic));
    // 64 covers the fixed-width fields: 4+4+4+4+4+8+8+20+8.
    out.reserve(sizeof kMagic + 64 + filePath_.size() + hashes_->size());
    put<int32_t>(out, kFormatVersion);
    put<uint32_t>(out, static_cast<uint32_t>(filePath_.size()));
    putBytes(out, reinterpret_cast<const uint8_t*>(filePath_.data()), filePath_.size());
    // put takes its width from each field's type, so these fields must keep their types for the
    // layout to stay the same.
    put(out, blockSize_);
    put(out, backupTime_);
    put(out, mTime_);
    put(out, fileSize_);
    put(out, patchSize_);
    putBytes(out, patchHash_.data(), patchHash_.size());
    put<uint64_t>(out, hashes_->size());
    putBytes(out, hashes_->data(), hashes_->size());
    return out;
}

std::shared_ptr<RDiffSignature> RDiffSignature::signatureFromArchivedData(const Bytes& data) {
    ArchiveReader reader(data);
    const uint8_t* magic = reader.takeBytes(sizeof kMagic);
    // Data without the magic is not a signature at all.
    if (magic == nullptr || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return nullptr;
    int32_t version = reader.take<int32_t>();
    if (!reader.ok) return nullptr;
    auto signature = std::make_shared<RDiffSignature>();
    // Stops before reading any further, as another version's layout is unknown; the signature
    // answered has block size 0 and no digests.
    if (version != kFormatVersion) return signature;

    uint32_t pathLength = reader.take<uint32_t>();
    const uint8_t* path = reader.takeBytes(pathLength);
    // A null path means the data ran short; ok is then false, and the final check answers nullptr.
    if (path != nullptr)
        signature->filePath_.assign(reinterpret_cast<const char*>(path), pathLength);
    signature->blockSize_ = reader.take<uint32_t>();
    signature->backupTime_ = reader.take<uint32_t>();
    signature->mTime_ = reader.take<uint32_t>();
    signature->fileSize_ = reader.take<int64_t>();
    signature->patchSize_ = reader.take<int64_t>();
    if (const uint8_t* hash = reader.takeBytes(kHashLength)) signature->setPatchHash(hash);
    uint64_t hashesLength = reader.take<uint64_t>();
    const uint8_t* hashes = reader.takeBytes(hashesLength);
    // One check covers every earlier read: an overrun, trailing bytes, or a table that is not a
    // whole number of 20-byte digests rejects the data; a 45-byte table fails, while a 40-byte one
    // gives two blocks.
    if (!reader.ok || !reader.atEnd() || hashesLength % kHashLength != 0) return nullptr;
    signature->hashes_->assign(hashes, hashes + hashesLength);
    return signature;
}

bool RDiffSignature::save() const {
    std::string path = pathToSignatureForFile(filePath_);
    if (path.empty() || !replaceFile(path, archivedData())) {
        QVRLogWarning("Could not write signature file for %s",
                      path.empty() ? filePath_.c_str() : path.c_str());
        return false;
    }
    return true;
}

void RDiffSignature::remove() const {
    std::string path = pathToSignatureForFile(filePath_);
    if (!path.empty()) ::unlink(path.c_str());
}

void RDiffSignature::setHashes(std::shared_ptr<Bytes> hashes) {
    // A null table becomes an empty one, so hashes_ is never null; the other methods dereference
    // it without checking.
    hashes_ = hashes ? std::move(hashes) : std::make_shared<Bytes>();
}

uint32_t RDiffSignature::numHashes() const {
    // Counts whole digests only: a 45-byte table counts as 2.
    return static_cast<uint32_t>(hashes_->size() / kHashLength);
}

void RDiffSignature::setPatchHash(const uint8_t* hash) {
    std::copy(hash, hash + kHashLength, patchHash_.begin());
}

std::optional<std::vector<RDiffChangedBlock>> RDiffSignature::changedBlocksFromBaselineSignature(
    const RDiffSignature& baseline) const {
    // Digest i covers the bytes from i times the block size, so tables of different block sizes
    // cannot be compared by position.
    if (baseline.blockSize_ != blockSize_) {
        QVRLogWarning("Can't compare signatures with different blocksizes");
        return std::nullopt;
    }
    const uint32_t count = numHashes();
    const uint32_t baselineCount = baseline.numHashes();
    std::vector<RDiffChangedBlock> changed;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* digest = hashes_->data() + size_t{i} * kHashLength;
        // Positions past the baseline's end count as changed without comparing; blocks the
        // baseline has beyond this table are not reported.
        if (i >= baselineCount ||
            std::memcmp(digest, baseline.hashes_->data() + size_t{i} * kHashLength, kHashLength) !=
                0) {
            // With block size 4096 and i 3, this gives a block at 12288 that is 4096 bytes long,
            // even when the file ends sooner.
            changed.push_back({uint64_t{i} * blockSize_, blockSize_, RDiffChangedBlock::kChanged});
        }
    }
    return changed;
}

void RDiffSignature::removeLeftoverTemporaryFiles() {
    std::string folder = rdiffSignaturesDirectory();
    if (folder.empty()) return;
    // Every later lookup and unlink is made relative to this descriptor, so the folder is resolved
    // once and a link put in its place is not followed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success fdopendir takes over fd and closedir closes it later; on failure fd is closed
    // here.
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        QVRLogWarning("Could not look for leftover signature files in %s",
                      QVRLogName(folder).c_str());
        return;
    }
    // Names are gathered first and removed after the scan, so the folder does not change while
    // readdir walks it.
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info;
        // AT_SYMLINK_NOFOLLOW makes a link with a temporary name report as a link, so it is kept.
        if (isTemporaryName(entry->d_name) &&
            ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            leftovers.emplace_back(entry->d_name);
        }
    }
    size_t removed = 0;
    for (const std::string& name : leftovers) {
        // unlinkat removes the entry itself, whatever was put there since the look.
        if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir);
    // Logs only when something was removed.
    if (removed > 0) QVRLog("Removed %zu signature files left by an interrupted save", removed);
}

}  // namespace tavi
