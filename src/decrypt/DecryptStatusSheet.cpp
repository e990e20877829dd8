/*
 * Builds the progress sheet as a window-modal dialog with a label, a bar and a Cancel button. Both
 * the button and reject() lead to onCancel.
 */
#include "decrypt/DecryptStatusSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavi {

DecryptStatusSheet::DecryptStatusSheet(QWidget* parent)
    : QDialog(parent),
      currentDecryptFileTextField(new QLabel),
      progressIndicator(new QProgressBar),
      statusPanelCancelButton(new QPushButton(tr("Cancel"))) {
    setObjectName("statusPanel");
    setWindowTitle(tr("Decrypting"));
    setWindowModality(Qt::WindowModal);
    currentDecryptFileTextField->setObjectName("currentDecryptFileTextField");
    // Plain text, so file names are never read as rich text.
    currentDecryptFileTextField->setTextFormat(Qt::PlainText);
    currentDecryptFileTextField->setMinimumWidth(380);
    progressIndicator->setObjectName("progressIndicator");
    progressIndicator->setTextVisible(false);
    statusPanelCancelButton->setObjectName("statusPanelCancelButton");
    // Not auto-default, so Enter does not press Cancel.
    statusPanelCancelButton->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(statusPanelCancelButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);
    layout->addWidget(currentDecryptFileTextField);
    layout->addWidget(progressIndicator);
    layout->addLayout(buttons);
    connect(statusPanelCancelButton, &QPushButton::clicked, this, [this] {
        // onCancel may be unset; the click is then ignored.
        if (onCancel) onCancel();
    });
}

void DecryptStatusSheet::reject() {
    // QDialog::reject is not called, so Escape and the close button never hide the sheet. They act
    // only while Cancel is enabled, which it is not during sizing.
    if (statusPanelCancelButton->isEnabled() && onCancel) onCancel();
}

}  // namespace tavi
