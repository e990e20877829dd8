#pragma once

#include <functional>
#include <memory>

#include "model/Configuration.h"
#include "widgets/BackupServiceControl.h"
#include "widgets/DelayedCalls.h"
#include "widgets/StatusApplicationControl.h"

namespace tavi {

// What the preference panes use besides their widgets; the application passes the real pieces,
// tests pass fakes. None is owned by the panes, and each outlives the preferences window.
struct PreferencesContext {
    // A pane's own configuration; nullptr when state.db cannot be opened.
    std::function<std::unique_ptr<Configuration>()> makeConfiguration;
    BackupServiceControl* service = nullptr;
    DelayedCalls* delayedCalls = nullptr;
    StatusApplicationControl* statusApplication = nullptr;
};

}  // namespace tavi
