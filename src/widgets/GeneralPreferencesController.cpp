/*
 * Builds the General pane's three check boxes, loads their state, and routes every click to
 * updatePreferences, which writes only the clicked control's setting and then tells the service
 * configDidChange. Leaving the pane calls updatePreferences with no sender, so no setting is
 * written but the service is still told.
 */
#include "widgets/GeneralPreferencesController.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include "model/SettingsKeys.h"

namespace tavi {

namespace {

// The box is added to the view's layout, so the view must have its layout before the first call;
// the object name lets the box be found by name.
QCheckBox* checkBox(QWidget* view, const char* name, const char* text) {
    auto* box = new QCheckBox(QObject::tr(text), view);
    box->setObjectName(name);
    view->layout()->addWidget(box);
    return box;
}

}  // namespace

GeneralPreferencesController::GeneralPreferencesController(const PreferencesContext& context)
    : PreferencePane(context, "General", "General Preferences", "general.tiff",
                     "GeneralPreferences") {
    auto* layout = new QVBoxLayout(view_.get());
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    autoInstallButton_ = checkBox(view_.get(), "autoInstallButton",
                                  "Install updates automatically");
    showStatusButton_ = checkBox(view_.get(), "showStatusButton",
                                 "Show Tavi Status in the system tray");
    showHiddenFilesButton_ = checkBox(view_.get(), "showHiddenFilesButton",
                                      "Show hidden files when choosing what to back up");
    layout->addStretch();
    view_->setMinimumWidth(440);
    fixViewSize();

    // Without a configuration the two stored settings start unchecked.
    if (Configuration* config = configuration()) {
        autoInstallButton_->setChecked(config->boolSettingForKey(QVRSilentyInstallUpdatesKey));
        showHiddenFilesButton_->setChecked(config->boolSettingForKey(QVRShowHiddenFilesKey));
    }
    // The status box mirrors the status application's login-item state rather than a stored key,
    // and starts unchecked when there is no status application.
    showStatusButton_->setChecked(context_.statusApplication &&
                                  context_.statusApplication->isLoginItem());
    for (QCheckBox* box : {autoInstallButton_, showStatusButton_, showHiddenFilesButton_}) {
        // Each lambda captures its own box, so updatePreferences can tell which control changed by
        // comparing pointers.
        QObject::connect(box, &QCheckBox::clicked, [this, box] { updatePreferences(box); });
    }
}

void GeneralPreferencesController::switchFromView() {
    updatePreferences(nullptr);
}

void GeneralPreferencesController::updatePreferences(QObject* sender) {
    Configuration* config = configuration();
    if (sender == autoInstallButton_ && config) {
        config->setBoolSetting(autoInstallButton_->isChecked(), QVRSilentyInstallUpdatesKey);
    } else if (sender == showStatusButton_) {
        setStatusInLoginItems(showStatusButton_->isChecked());
        updateStatusInMenuBar();
    } else if (sender == showHiddenFilesButton_ && config) {
        config->setBoolSetting(showHiddenFilesButton_->isChecked(), QVRShowHiddenFilesKey);
    }
    if (context_.service) context_.service->configDidChange();
}

void GeneralPreferencesController::setStatusInLoginItems(bool on) {
    if (context_.statusApplication) context_.statusApplication->setLoginItem(on);
}

void GeneralPreferencesController::updateStatusInMenuBar() {
    if (!context_.statusApplication) return;
    if (showStatusButton_->isChecked()) {
        context_.statusApplication->launch();
    } else {
        context_.statusApplication->quit();
    }
}

}  // namespace tavi
