/*
 * Gives a file its content type, its conformance tree and a display name. Folders, symbolic links
 * and other non-regular items get fixed types, while a regular file is looked up by its
 * lower-cased extension in a table and otherwise gets "public.data". The tree is walked breadth
 * first through a static map of parents, and isText holds when "public.text" is in it.
 */
#include "platform/mdquery/ContentTypes.h"

#include <algorithm>
#include <map>

namespace tavi {

namespace {

// The extension is lower case, without the dot. The type must be a key of parentTypes for its tree
// to reach past itself.
struct ExtensionEntry {
    const char* extension;
    const char* type;
    const char* kind;
};

// Searched in order and the first match wins, so an extension listed twice would only ever give
// its first type; several extensions may share one type, as "jpg" and "jpeg" do.
constexpr ExtensionEntry kExtensions[] = {
    {"txt", "public.plain-text", "Plain Text Document"},
    {"text", "public.plain-text", "Plain Text Document"},
    {"md", "net.daringfireball.markdown", "Markdown Document"},
    {"markdown", "net.daringfireball.markdown", "Markdown Document"},
    {"log", "public.log", "Log File"},
    {"csv", "public.comma-separated-values-text", "CSV Document"},
    {"tsv", "public.tab-separated-values-text", "TSV Document"},
    {"rtf", "public.rtf", "Rich Text Document"},
    {"html", "public.html", "HTML Document"},
    {"htm", "public.html", "HTML Document"},
    {"xml", "public.xml", "XML Document"},
    {"json", "public.json", "JSON Document"},
    {"c", "public.c-source", "C Source File"},
    {"h", "public.c-header", "C Header File"},
    {"cpp", "public.c-plus-plus-source", "C++ Source File"},
    {"cc", "public.c-plus-plus-source", "C++ Source File"},
    {"hpp", "public.c-plus-plus-header", "C++ Header File"},
    {"py", "public.python-script", "Python Script"},
    {"sh", "public.shell-script", "Shell Script"},
    {"js", "com.netscape.javascript-source", "JavaScript Script"},
    {"pdf", "com.adobe.pdf", "PDF Document"},
    {"doc", "com.microsoft.word.doc", "Microsoft Word Document"},
    {"docx", "org.openxmlformats.wordprocessingml.document", "Microsoft Word Document"},
    {"xls", "com.microsoft.excel.xls", "Microsoft Excel Spreadsheet"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet", "Microsoft Excel Spreadsheet"},
    {"ppt", "com.microsoft.powerpoint.ppt", "Microsoft PowerPoint Presentation"},
    {"pptx", "org.openxmlformats.presentationml.presentation", "Microsoft PowerPoint Presentation"},
    {"odt", "org.oasis-open.opendocument.text", "OpenDocument Text"},
    {"ods", "org.oasis-open.opendocument.spreadsheet", "OpenDocument Spreadsheet"},
    {"odp", "org.oasis-open.opendocument.presentation", "OpenDocument Presentation"},
    {"jpg", "public.jpeg", "JPEG image"},
    {"jpeg", "public.jpeg", "JPEG image"},
    {"png", "public.png", "PNG image"},
    {"gif", "com.compuserve.gif", "GIF image"},
    {"tif", "public.tiff", "TIFF image"},
    {"tiff", "public.tiff", "TIFF image"},
    {"bmp", "com.microsoft.bmp", "BMP image"},
    {"heic", "public.heic", "HEIC image"},
    {"webp", "org.webmproject.webp", "WebP image"},
    {"svg", "public.svg-image", "SVG image"},
    {"mp3", "public.mp3", "MP3 audio"},
    {"m4a", "public.mpeg-4-audio", "MPEG-4 audio"},
    {"aac", "public.aac-audio", "AAC audio"},
    {"wav", "com.microsoft.waveform-audio", "Waveform audio"},
    {"aif", "public.aiff-audio", "AIFF audio"},
    {"aiff", "public.aiff-audio", "AIFF audio"},
    {"flac", "org.xiph.flac", "FLAC audio"},
    {"ogg", "org.xiph.ogg-audio", "Ogg audio"},
    {"mp4", "public.mpeg-4", "MPEG-4 movie"},
    {"m4v", "public.mpeg-4", "MPEG-4 movie"},
    {"mov", "public.movie", "Movie"},
    {"avi", "public.avi", "AVI movie"},
    {"mkv", "org.matroska.mkv", "Matroska movie"},
    {"webm", "org.webmproject.webm", "WebM movie"},
    {"zip", "public.zip-archive", "ZIP archive"},
    {"gz", "org.gnu.gnu-zip-archive", "gzip archive"},
    {"tgz", "org.gnu.gnu-zip-tar-archive", "gzip tar archive"},
    {"tar", "public.tar-archive", "tar archive"},
    {"bz2", "public.bzip2-archive", "bzip2 archive"},
    {"xz", "org.tukaani.xz-archive", "xz archive"},
    {"7z", "org.7-zip.7-zip-archive", "7-Zip archive"},
};

// Each type's direct parents; the root of everything is "public.item".
const std::map<std::string, std::vector<std::string>, std::less<>>& parentTypes() {
    // Built once on the first call; C++ initializes a function-local static only once, even when
    // threads race to it. A type that is not a key, such as "public.item", has no parents, so the
    // walk stops there.
    static const std::map<std::string, std::vector<std::string>, std::less<>> parents = {
        {"public.data", {"public.item"}},
        {"public.content", {"public.item"}},
        {"public.folder", {"public.directory"}},
        {"public.directory", {"public.item"}},
        {"public.symlink", {"public.item"}},
        {"public.text", {"public.data", "public.content"}},
        {"public.plain-text", {"public.text"}},
        {"net.daringfireball.markdown", {"public.plain-text"}},
        {"public.log", {"public.plain-text"}},
        {"public.delimited-values-text", {"public.text"}},
        {"public.comma-separated-values-text", {"public.delimited-values-text"}},
        {"public.tab-separated-values-text", {"public.delimited-values-text"}},
        {"public.rtf", {"public.text"}},
        {"public.html", {"public.text"}},
        {"public.xml", {"public.text"}},
        {"public.json", {"public.text"}},
        {"public.source-code", {"public.plain-text"}},
        {"public.c-source", {"public.source-code"}},
        {"public.c-header", {"public.source-code"}},
        {"public.c-plus-plus-source", {"public.source-code"}},
        {"public.c-plus-plus-header", {"public.source-code"}},
        {"public.script", {"public.source-code"}},
        {"public.python-script", {"public.script"}},
        {"public.shell-script", {"public.script"}},
        {"com.netscape.javascript-source", {"public.script"}},
        {"public.composite-content", {"public.content"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}},
        {"com.microsoft.word.doc", {"public.data", "public.composite-content"}},
        {"org.openxmlformats.wordprocessingml.document",
         {"public.data", "public.composite-content"}},
        {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}},
        {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.composite-content"}},
        {"com.microsoft.powerpoint.ppt", {"public.data", "public.composite-content"}},
        {"org.openxmlformats.presentationml.presentation",
         {"public.data", "public.composite-content"}},
        {"org.oasis-open.opendocument.text", {"public.data", "public.composite-content"}},
        {"org.oasis-open.opendocument.spreadsheet", {"public.data", "public.composite-content"}},
        {"org.oasis-open.opendocument.presentation", {"public.data", "public.composite-content"}},
        {"public.image", {"public.data", "public.content"}},
        {"public.jpeg", {"public.image"}},
        {"public.png", {"public.image"}},
        {"com.compuserve.gif", {"public.image"}},
        {"public.tiff", {"public.image"}},
        {"com.microsoft.bmp", {"public.image"}},
        {"public.heic", {"public.image"}},
        {"org.webmproject.webp", {"public.image"}},
        {"public.svg-image", {"public.image"}},
        {"public.audiovisual-content", {"public.data", "public.content"}},
        {"public.audio", {"public.audiovisual-content"}},
        {"public.mp3", {"public.audio"}},
        {"public.mpeg-4-audio", {"public.audio"}},
        {"public.aac-audio", {"public.audio"}},
        {"com.microsoft.waveform-audio", {"public.audio"}},
        {"public.aiff-audio", {"public.audio"}},
        {"org.xiph.flac", {"public.audio"}},
        {"org.xiph.ogg-audio", {"public.audio"}},
        {"public.movie", {"public.audiovisual-content"}},
        {"public.mpeg-4", {"public.movie"}},
        {"public.avi", {"public.movie"}},
        {"org.matroska.mkv", {"public.movie"}},
        {"org.webmproject.webm", {"public.movie"}},
        {"public.archive", {"public.data"}},
        {"public.zip-archive", {"public.archive"}},
        {"org.gnu.gnu-zip-archive", {"public.archive"}},
        {"org.gnu.gnu-zip-tar-archive", {"public.archive"}},
        {"public.tar-archive", {"public.archive"}},
        {"public.bzip2-archive", {"public.archive"}},
        {"org.tukaani.xz-archive", {"public.archive"}},
        {"org.7-zip.7-zip-archive", {"public.archive"}},
    };
    return parents;
}

// The type first, then its ancestors breadth first, each once.
std::vector<std::string> conformanceTree(const std::string& type) {
    // The type itself comes first, even when the map does not know it.
    std::vector<std::string> tree = {type};
    // An index is used because push_back may reallocate, and size is read again each round so
    // appended parents are visited too. For "public.json" the tree grows to json, text, data,
    // content, item: content adds nothing new and item has no parents.
    for (size_t i = 0; i < tree.size(); ++i) {
        const auto found = parentTypes().find(tree[i]);
        if (found == parentTypes().end()) continue;
        for (const auto& parent : found->second) {
            // Where two paths meet, as text and image both reaching "public.data", the type is
            // kept once, at its first, nearest place.
            if (std::find(tree.begin(), tree.end(), parent) == tree.end()) tree.push_back(parent);
        }
    }
    return tree;
}

std::string lowerCaseExtension(std::string_view fileName) {
    // The last dot counts, so "backup.tar.gz" gives "gz" and is a gzip archive, not a tar archive.
    const size_t dot = fileName.rfind('.');
    // No dot, or only a leading one as in ".profile", means no extension, so the file falls
    // through to "Document". A name ending in a dot gives an empty extension, with the same
    // result.
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string extension(fileName.substr(dot + 1));
    for (char& c : extension) {
        // Only ASCII letters are lowered, whatever the locale: "PHOTO.JPG" finds "jpg".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

ContentTypeInfo infoForType(const std::string& type, std::string kind) {
    // The braces follow the field order type, tree, kind, isText, and isText is set on the next
    // line.
    ContentTypeInfo info{type, conformanceTree(type), std::move(kind), false};
    // For "public.python-script" the chain script, source-code, plain-text, text makes this true;
    // a PDF's tree has data, composite-content, item and content, and no text.
    info.isText = std::find(info.tree.begin(), info.tree.end(), "public.text") != info.tree.end();
    return info;
}

}  // namespace

ContentTypeInfo contentTypeForFile(std::string_view fileName, FileKind kind) {
    // Every non-regular kind returns before the extension is read, so a folder named "notes.txt"
    // is still a Folder.
    switch (kind) {
        case FileKind::Directory:
            return infoForType("public.folder", "Folder");
        case FileKind::SymbolicLink:
            return infoForType("public.symlink", "Symbolic Link");
        case FileKind::Other:
            return infoForType("public.item", "Item");
        case FileKind::Regular:
            break;
    }
    const std::string extension = lowerCaseExtension(fileName);
    for (const auto& entry : kExtensions) {
        if (extension == entry.extension) return infoForType(entry.type, entry.kind);
    }
    // An unknown or missing extension gives the tree data, item, and isText false.
    return infoForType("public.data", "Document");
}

}  // namespace tavi
