#pragma once

#include <set>
#include <string>

#include "widgets/Alerts.h"

class QWidget;

namespace tavi {

// Alerts as Qt message boxes, modal to a parent window (application-modal without one). The
// texts are shown as plain text.
class QtAlerts : public Alerts {
  public:
    // parent: not owned; may be nullptr.
    explicit QtAlerts(QWidget* parent = nullptr) : parent_(parent) {}

    Answer runAlert(const std::string& key, const std::string& title, const std::string& text,
                    const std::string& defaultButton, const std::string& alternate = {}) override;
    ThreeWayAnswer runThreeButtonAlert(const std::string& key, const std::string& title,
                                       const std::string& text, const std::string& defaultButton,
                                       const std::string& alternate,
                                       const std::string& other) override;

  private:
    QWidget* parent_;
    std::set<std::string> open_;
};

}  // namespace tavi
