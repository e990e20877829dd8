#pragma once

#include "decrypt/PathChooser.h"

class QWidget;

namespace tavi {

// File dialogs modal to a parent window.
class QtPathChooser : public PathChooser {
  public:
    // parent: not owned; may be nullptr.
    explicit QtPathChooser(QWidget* parent = nullptr) : parent_(parent) {}

    std::optional<std::string> chooseFile(const std::string& start) override;
    std::optional<std::string> chooseFolder(const std::string& start, bool mayCreate) override;

  private:
    QWidget* parent_;
};

}  // namespace tavi
