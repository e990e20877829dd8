#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tavi {

// The progress sheet over the decrypt window: the file being decrypted, a bar and Cancel.
// Escape and the window's close button count as Cancel while it is enabled (onCancel), and the
// sheet never closes itself. Main thread only.
class DecryptStatusSheet : public QDialog {
  public:
    explicit DecryptStatusSheet(QWidget* parent);

    std::function<void()> onCancel;

    QLabel* currentDecryptFileTextField;
    QProgressBar* progressIndicator;
    QPushButton* statusPanelCancelButton;

    void reject() override;
};

}  // namespace tavi
