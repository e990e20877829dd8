#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdquery/ContentTypes.h"

namespace tavi {

// What the file system tells of one item, as read without following a symbolic link.
struct FileFacts {
    std::string path;
    FileKind kind = FileKind::Regular;
    int64_t size = 0;
    // Dates are seconds since 1970.
    double contentChangeDate = 0;
    std::optional<double> creationDate;
    double lastUsedDate = 0;
    uint32_t ownerUserID = 0;
    uint32_t ownerGroupID = 0;
};

// An attribute's value for one item: absent, one or more texts, or a number (dates included).
struct AttributeValue {
    enum class Type { Absent, Text, Number };
    Type type = Type::Absent;
    std::vector<std::string> texts;
    double number = 0;
};

// One file-system item as the query language sees it: its metadata attributes by name
// ("kMDItemFSName", "kMDItemContentTypeTree", ...), derived from its facts.
class MetadataItem {
  public:
    // Gives the text of a text file (nothing when it is too big or unreadable).
    using TextLoader = std::function<std::optional<std::string>(const FileFacts&)>;

    static constexpr char kTextContentAttribute[] = "kMDItemTextContent";

    explicit MetadataItem(FileFacts facts, TextLoader textLoader = {});
    // Nothing when the path cannot be examined, with errno saying why.
    static std::optional<MetadataItem> itemAtPath(const std::string& path,
                                                  TextLoader textLoader = {});

    const FileFacts& facts() const { return facts_; }
    const std::string& path() const { return facts_.path; }
    std::string fileName() const;
    const ContentTypeInfo& contentType() const;

    // An unknown attribute is absent.
    AttributeValue valueForAttribute(std::string_view name) const;
    // The attributes that "*" stands for: the names and the kind.
    static const std::vector<std::string>& textAttributes();

  private:
    FileFacts facts_;
    TextLoader textLoader_;
    mutable std::optional<ContentTypeInfo> contentType_;
};

}  // namespace tavi
