#include "widgets/QtAlerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace tavi {

Alerts::Answer QtAlerts::runAlert(const std::string& key, const std::string& title,
                                  const std::string& text, const std::string& defaultButton,
                                  const std::string& alternate) {
    if (!open_.insert(key).second) return Answer::AlreadyOpen;
    QMessageBox box(parent_);
    box.setObjectName(QString::fromStdString(key));
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    QPushButton* first = box.addButton(QString::fromStdString(defaultButton),
                                       QMessageBox::AcceptRole);
    if (!alternate.empty()) box.addButton(QString::fromStdString(alternate), QMessageBox::RejectRole);
    box.setDefaultButton(first);
    box.exec();
    open_.erase(key);
    return box.clickedButton() == first || alternate.empty() ? Answer::Default : Answer::Alternate;
}

}  // namespace tavi
