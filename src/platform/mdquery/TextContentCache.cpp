/*
 * Serves the text of files through a cache keyed by path and guarded by one mutex. textContent
 * first looks for an entry whose date and size still match, and otherwise reads the file with
 * readText outside the lock and hands the text to store. Two threads may therefore read the same
 * file at once; the later store replaces the earlier entry. store charges each entry a cost and
 * drops entries from the front of order_ until the total fits the capacity.
 */
#include "platform/mdquery/TextContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavi {

namespace {

// O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and fstat then rejects it as not
// regular.
int openForReading(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

TextContentCache::TextContentCache(size_t capacityBytes, Opener openFile)
    : capacity_(capacityBytes), openFile_(openFile ? std::move(openFile) : openForReading) {}

MetadataItem::TextLoader TextContentCache::loader(Cancelled cancelled, int* readError) {
    // The loader captures this, so it must not outlive the cache, and every call of it writes to
    // the same readError.
    return [this, cancelled, readError](const FileFacts& facts) {
        return textContent(facts, cancelled, readError);
    };
}

size_t TextContentCache::bytesHeld() const {
    MutexLock lock(mutex_);
    return bytes_;
}

std::optional<std::string> TextContentCache::textContent(const FileFacts& facts,
                                                         const Cancelled& cancelled,
                                                         int* readError) {
    if (readError) *readError = 0;
    // The size limit is checked before the cache is consulted, so an oversized file costs no lock.
    if (facts.kind != FileKind::Regular || facts.size > kMaxFileSize) return std::nullopt;
    {
        MutexLock lock(mutex_);
        const auto found = entries_.find(facts.path);
        // An entry counts only while both the date and the size match those it was read at;
        // otherwise the file is read again and store replaces the entry.
        if (found != entries_.end() && found->second.contentChangeDate == facts.contentChangeDate &&
            found->second.size == facts.size) {
            return found->second.text;
        }
    }
    int error = 0;
    auto text = readText(facts.path, cancelled, error);
    if (readError) *readError = error;
    if (text) store(facts, *text);
    return text;
}

std::optional<std::string> TextContentCache::readText(const std::string& path,
                                                      const Cancelled& cancelled,
                                                      int& error) const {
    const int fd = openFile_(path);
    if (fd < 0) {
        // A symbolic link that took the file's place has no text.
        error = errno == ELOOP ? 0 : errno;
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> text;
    if (fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize) {
        std::string content;
        char buffer[kPieceSize];
        ssize_t got = 0;
        bool gaveUp = false;
        // The loop ends on a cancel, at end of file (got == 0), on a read error (got < 0), or with
        // got > 0 when the next piece would pass the limit. For example, a file of exactly 8 MiB
        // fills 128 pieces and then reads 0, so it gives text; one byte more reads 1 and gives
        // none.
        while (!(gaveUp = cancelled && cancelled()) &&
               (got = read(fd, buffer, sizeof buffer)) > 0 &&
               content.size() + got <= static_cast<size_t>(kMaxFileSize)) {
            content.append(buffer, static_cast<size_t>(got));
        }
        // A file that grew past the limit while being read is left out as well.
        if (got < 0) error = errno;
        if (!gaveUp && got == 0) text = std::move(content);
    }
    close(fd);
    return text;
}

void TextContentCache::store(const FileFacts& facts, const std::string& text) {
    MutexLock lock(mutex_);
    // For a 1000-byte text at a 20-byte path: 1000 + 40 + 160 = 1200.
    const size_t cost = text.size() + 2 * facts.path.size() + kEntryOverhead;
    if (cost > capacity_) return;
    auto [entry, added] = entries_.try_emplace(facts.path);
    if (added) {
        order_.push_back(facts.path);
    } else {
        bytes_ -= entry->second.cost;
    }
    entry->second = Entry{facts.contentChangeDate, facts.size, text, cost};
    bytes_ += cost;
    while (bytes_ > capacity_ && !order_.empty()) {
        const auto oldest = entries_.find(order_.front());
        order_.pop_front();
        if (oldest == entries_.end()) continue;
        bytes_ -= oldest->second.cost;
        entries_.erase(oldest);
    }
}

}  // namespace tavi
