/*
 * Builds the preferences window by telling the base window controller which panes exist. Each
 * identifier maps to a class name, and each class name is registered with a factory that makes
 * that pane from the shared context. setUp is called only after all three classes are registered.
 */
#include "widgets/PreferencesController.h"

#include "widgets/BandwidthPreferencesController.h"
#include "widgets/GeneralPreferencesController.h"
#include "widgets/SchedulingPreferencesController.h"

namespace tavi {

PreferencesController::PreferencesController(const PreferencesContext& context,
                                             QSettings* settings)
    : MultiViewWindowController(settings), context_(context) {
    // The factories capture this and hand each pane context_, the controller's own copy, so every
    // pane gets the same context for as long as the controller lives. The QAction and QToolBar
    // arguments are ignored.
    registerPaneClass("GeneralPreferencesController", [this](QAction*, QToolBar*) {
        return std::make_unique<GeneralPreferencesController>(context_);
    });
    registerPaneClass("SchedulingPreferencesController", [this](QAction*, QToolBar*) {
        return std::make_unique<SchedulingPreferencesController>(context_);
    });
    registerPaneClass("BandwidthPreferencesController", [this](QAction*, QToolBar*) {
        return std::make_unique<BandwidthPreferencesController>(context_);
    });
    setUp();
}

// This order, General, Scheduling and then Bandwidth, is also the default toolbar order.
std::vector<std::string> PreferencesController::controllerIdentifiers() const {
    return {QVRGeneralPreferencesIdentifier, QVRSchedulingPreferencesIdentifier,
            QVRBandwidthPreferencesIdentifier};
}

std::vector<std::string> PreferencesController::defaultToolbarItems() const {
    return controllerIdentifiers();
}

// Each value is one of the class names registered in the constructor, so each identifier leads to
// a factory.
std::map<std::string, std::string> PreferencesController::controllerClasses() const {
    return {{QVRGeneralPreferencesIdentifier, "GeneralPreferencesController"},
            {QVRSchedulingPreferencesIdentifier, "SchedulingPreferencesController"},
            {QVRBandwidthPreferencesIdentifier, "BandwidthPreferencesController"}};
}

}  // namespace tavi
