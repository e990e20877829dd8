/*
 * Holds what the preference panes share. It owns a view named after nibName and a configuration
 * made through the context's factory, or nullptr when the context has none.
 */
#include "widgets/PreferencePane.h"

#include <QLayout>

namespace tavi {

PreferencePane::PreferencePane(const PreferencesContext& context, std::string identifier,
                               std::string toolTip, std::string image, const std::string& nibName)
    : context_(context),
      view_(std::make_unique<QWidget>()),
      identifier_(std::move(identifier)),
      toolTip_(std::move(toolTip)),
      image_(std::move(image)),
      configuration_(context.makeConfiguration ? context.makeConfiguration() : nullptr) {
    view_->setObjectName(QString::fromStdString(nibName));
}

PreferencePane::~PreferencePane() = default;

void PreferencePane::fixViewSize() {
    // The view must already have a layout. Activating it first makes sizeHint reflect the controls
    // just built, and the size is never below the minimum hint.
    view_->layout()->activate();
    view_->resize(view_->sizeHint().expandedTo(view_->minimumSizeHint()));
}

}  // namespace tavi
