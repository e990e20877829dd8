#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tavi {

// The decrypt window's widgets, laid out, with no behaviour of their own: DecryptAppController
// fills them and connects their actions. Closing the window calls onClose. Main thread only.
class DecryptWindow : public QWidget {
  public:
    DecryptWindow();

    std::function<void()> onClose;

    QLabel* sourceTextField;
    QLabel* destinationTextField;
    QLabel* sourceIconImageView;
    QLabel* destinationIconImageView;
    // The source may be a folder or a single file, which no one Qt dialog chooses.
    QPushButton* sourceBrowseButton;
    QPushButton* sourceFileBrowseButton;
    QPushButton* destinationBrowseButton;
    QRadioButton* useKeyFromConfigurationButtonCell;
    QRadioButton* useSpecifiedKeyButtonCell;
    QLineEdit* keyTextView;
    QPushButton* decryptButton;

  protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace tavi
