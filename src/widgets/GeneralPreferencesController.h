#pragma once

#include "widgets/PreferencePane.h"

class QCheckBox;
class QObject;

namespace tavi {

// The General pane: silent update installs, the status application at login (its autostart
// entry, and starting or quitting it at once), and hidden files in the browsers. Every change
// is stored at once and the service is told configDidChange, as it is when the pane is left.
class GeneralPreferencesController : public PreferencePane {
  public:
    explicit GeneralPreferencesController(const PreferencesContext& context);

    void switchFromView() override;
    // The action of every control: the sender's setting, then configDidChange.
    void updatePreferences(QObject* sender);
    // The status application's autostart entry, and starting or quitting it.
    void setStatusInLoginItems(bool on);
    void updateStatusInMenuBar();

    QCheckBox* autoInstallButton() const { return autoInstallButton_; }
    QCheckBox* showStatusButton() const { return showStatusButton_; }
    QCheckBox* showHiddenFilesButton() const { return showHiddenFilesButton_; }

  private:
    QCheckBox* autoInstallButton_;
    QCheckBox* showStatusButton_;
    QCheckBox* showHiddenFilesButton_;
};

}  // namespace tavi
