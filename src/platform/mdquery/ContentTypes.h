#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// Content types of files, told from the file name's extension by a table of common types.

enum class FileKind { Regular, Directory, SymbolicLink, Other };

struct ContentTypeInfo {
    // The item's own type, such as "public.jpeg".
    std::string type;
    // The type and every type it conforms to, the type first: a regular file always conforms
    // to "public.data" and "public.item"; documents, media and text also to "public.content".
    std::vector<std::string> tree;
    // A display name, such as "JPEG image".
    std::string kind;
    // Its text content can be searched.
    bool isText = false;
};

ContentTypeInfo contentTypeForFile(std::string_view fileName, FileKind kind);

}  // namespace tavi
