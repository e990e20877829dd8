#pragma once

#include <QIcon>
#include <QPixmap>
#include <string>

namespace tavi {

// The images of share/tavi by the names the windows ask for ("alert.tiff", "performance.png"):
// the base name is looked up as an SVG, then as a PNG, so the drawn images stand in for the
// named formats. A missing image gives a null pixmap or icon. Main thread only.
class TaviImages {
  public:
    // Nothing when no file of that base name exists.
    static std::string pathForImage(const std::string& name);
    static QIcon icon(const std::string& name);
    // Drawn at the given size in device-independent pixels.
    static QPixmap pixmap(const std::string& name, QSize size);
};

}  // namespace tavi
