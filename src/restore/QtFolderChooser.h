#pragma once

#include "restore/FolderChooser.h"

class QWidget;

namespace tavi {

// The folder chooser as a Qt file dialog, modal to a window.
class QtFolderChooser : public FolderChooser {
  public:
    // parent: not owned; may be nullptr.
    explicit QtFolderChooser(QWidget* parent = nullptr) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }

    std::optional<std::string> chooseFolder(const std::string& start) override;

  private:
    QWidget* parent_;
};

}  // namespace tavi
