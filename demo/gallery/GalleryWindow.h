#pragma once

#include <QWidget>

namespace tavi {

// One window with each control of the widget kit, as the applications use them.
class GalleryWindow : public QWidget {
  public:
    GalleryWindow();
};

}  // namespace tavi
