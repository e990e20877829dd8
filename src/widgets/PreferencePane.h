#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "widgets/MultiViewWindowClient.h"
#include "widgets/PreferencesContext.h"

namespace tavi {

// What the three preference panes share: a fixed-size view named after the pane's layout, one
// name as identifier, title, label and resizing identifier, and a configuration of its own read
// when the pane is made. Main thread only.
class PreferencePane : public MultiViewWindowClient {
  public:
    PreferencePane(const PreferencesContext& context, std::string identifier, std::string toolTip,
                   std::string image, const std::string& nibName);
    ~PreferencePane() override;

    QWidget* contentView() override { return view_.get(); }
    std::string identifier() const override { return identifier_; }
    std::string label() const override { return identifier_; }
    std::string image() const override { return image_; }
    std::string title() const override { return identifier_; }
    std::string toolTip() const override { return toolTip_; }
    bool isResizable() const override { return false; }
    QSize minSize() const override { return QSize(0, 0); }
    std::string resizingIdentifier() const override { return identifier_; }

  protected:
    // Fixes the view at the size its layout asks for; called once the controls are built.
    void fixViewSize();
    // The pane's configuration; nullptr when state.db could not be opened (nothing is stored).
    Configuration* configuration() { return configuration_.get(); }

    PreferencesContext context_;
    std::unique_ptr<QWidget> view_;

  private:
    std::string identifier_, toolTip_, image_;
    std::unique_ptr<Configuration> configuration_;
};

}  // namespace tavi
