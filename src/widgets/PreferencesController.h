#pragma once

#include "widgets/MultiViewWindowController.h"
#include "widgets/PreferencesContext.h"

namespace tavi {

// The preferences window: the General, Scheduling and Bandwidth panes, General first.
// Main thread only; context and settings outlive the controller.
class PreferencesController : public MultiViewWindowController {
  public:
    static constexpr char QVRGeneralPreferencesIdentifier[] = "General";
    static constexpr char QVRSchedulingPreferencesIdentifier[] = "Scheduling";
    static constexpr char QVRBandwidthPreferencesIdentifier[] = "Bandwidth";

    // Registers the three pane classes and makes the window.
    PreferencesController(const PreferencesContext& context, QSettings* settings);

  protected:
    std::vector<std::string> controllerIdentifiers() const override;
    std::vector<std::string> defaultToolbarItems() const override;
    std::map<std::string, std::string> controllerClasses() const override;
    std::string nibName() const override { return "Preferences"; }
    std::string toolbarIdentifier() const override { return "PreferencesToolbar"; }
    std::string defaultPaneIdentifier() const override { return QVRGeneralPreferencesIdentifier; }

  private:
    PreferencesContext context_;
};

}  // namespace tavi
