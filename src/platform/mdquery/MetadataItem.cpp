/*
 * Describes one file-system item for the query language. itemAtPath reads its facts with statx,
 * without following a link; valueForAttribute then maps attribute names onto those facts, the file
 * name, a content type worked out from name and kind on first use, and, for text files, what the
 * optional loader returns. Unknown names and missing data give an absent value.
 */
#include "platform/mdquery/MetadataItem.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tavi {

namespace {

// Small builders for the three value shapes; a text value leaves the number at 0, a number value
// leaves the texts empty.
AttributeValue text(std::string value) {
    return {AttributeValue::Type::Text, {std::move(value)}, 0};
}

AttributeValue texts(std::vector<std::string> values) {
    return {AttributeValue::Type::Text, std::move(values), 0};
}

AttributeValue number(double value) {
    return {AttributeValue::Type::Number, {}, value};
}

// For example tv_sec 100 and tv_nsec 500000000 give 100.5.
double seconds(const statx_timestamp& time) {
    return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9;
}

// Devices, pipes and sockets all become Other.
FileKind kindOfMode(uint16_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    return FileKind::Other;
}

}  // namespace

MetadataItem::MetadataItem(FileFacts facts, TextLoader textLoader)
    : facts_(std::move(facts)), textLoader_(std::move(textLoader)) {}

std::optional<MetadataItem> MetadataItem::itemAtPath(const std::string& path,
                                                     TextLoader textLoader) {
    struct statx info {};
    // AT_SYMLINK_NOFOLLOW makes a link describe itself; AT_FDCWD resolves a relative path against
    // the current directory. On failure statx leaves errno set.
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &info) != 0) {
        return std::nullopt;
    }
    FileFacts facts;
    facts.path = path;
    facts.kind = kindOfMode(info.stx_mode);
    facts.size = static_cast<int64_t>(info.stx_size);
    facts.contentChangeDate = seconds(info.stx_mtime);
    // Only when the file system supplied a birth time; otherwise creationDate stays empty and both
    // creation-date attributes are absent.
    if (info.stx_mask & STATX_BTIME) facts.creationDate = seconds(info.stx_btime);
    facts.lastUsedDate = seconds(info.stx_atime);
    facts.ownerUserID = info.stx_uid;
    facts.ownerGroupID = info.stx_gid;
    return MetadataItem(std::move(facts), std::move(textLoader));
}

std::string MetadataItem::fileName() const {
    // "/a/b.txt" gives "b.txt"; a path without a slash is its own name, and one ending in a slash
    // gives an empty name.
    const size_t slash = facts_.path.rfind('/');
    return slash == std::string::npos ? facts_.path : facts_.path.substr(slash + 1);
}

const ContentTypeInfo& MetadataItem::contentType() const {
    // Worked out once per item on first use and kept in the mutable cache, so const callers share
    // it.
    if (!contentType_) contentType_ = contentTypeForFile(fileName(), facts_.kind);
    return *contentType_;
}

const std::vector<std::string>& MetadataItem::textAttributes() {
    static const std::vector<std::string> names = {"kMDItemFSName", "kMDItemDisplayName",
                                                   "kMDItemKind"};
    return names;
}

AttributeValue MetadataItem::valueForAttribute(std::string_view name) const {
    if (name == "kMDItemFSName" || name == "kMDItemDisplayName") return text(fileName());
    if (name == "kMDItemPath") return text(facts_.path);
    if (name == "kMDItemFSSize") {
        // Folders have no size attribute, only files and other kinds.
        return facts_.kind == FileKind::Directory ? AttributeValue{}
                                                  : number(static_cast<double>(facts_.size));
    }
    if (name == "kMDItemFSContentChangeDate" || name == "kMDItemContentModificationDate") {
        return number(facts_.contentChangeDate);
    }
    if (name == "kMDItemFSCreationDate" || name == "kMDItemContentCreationDate") {
        return facts_.creationDate ? number(*facts_.creationDate) : AttributeValue{};
    }
    if (name == "kMDItemLastUsedDate") return number(facts_.lastUsedDate);
    if (name == "kMDItemFSOwnerUserID") return number(facts_.ownerUserID);
    if (name == "kMDItemFSOwnerGroupID") return number(facts_.ownerGroupID);
    // A name starting with a dot, such as ".bashrc", gives 1.
    if (name == "kMDItemFSInvisible") return number(fileName().starts_with('.') ? 1 : 0);
    if (name == "kMDItemContentType") return text(contentType().type);
    if (name == "kMDItemContentTypeTree") return texts(contentType().tree);
    if (name == "kMDItemKind") return text(contentType().kind);
    // The loader is asked only for text types; when it returns nothing, the attribute falls
    // through to absent.
    if (name == kTextContentAttribute && contentType().isText && textLoader_) {
        if (auto content = textLoader_(facts_)) return text(std::move(*content));
    }
    return {};
}

}  // namespace tavi
