/*
 * Resolves image names to resource files by their base name, trying SVG before PNG, and builds
 * icons and pixmaps from the path found.
 */
#include "widgets/TaviImages.h"

#include "foundation/ResourcePaths.h"

namespace tavi {

std::string TaviImages::pathForImage(const std::string& name) {
    // Drops the text after the last dot, so "alert.tiff" looks up "alert"; a name without a dot is
    // used whole.
    std::string base = name.substr(0, name.rfind('.'));
    for (const char* type : {"svg", "png"}) {
        if (auto path = pathForResource(base, type)) return *path;
    }
    return {};
}

QIcon TaviImages::icon(const std::string& name) {
    std::string path = pathForImage(name);
    // An empty path gives a null icon, and with it a null pixmap.
    return path.empty() ? QIcon() : QIcon(QString::fromStdString(path));
}

QPixmap TaviImages::pixmap(const std::string& name, QSize size) {
    return icon(name).pixmap(size);
}

}  // namespace tavi
