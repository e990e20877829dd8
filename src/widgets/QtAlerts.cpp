/*
 * Shows alerts as blocking Qt warning boxes with up to three buttons, keyed so that two boxes with
 * the same key are never open at once. The two-button form is the three-button form with no third
 * button, and its answers are folded down to fewer cases. A key stays in open_ only while its box
 * runs. A second request with the same key during exec, for example from a timer, gets AlreadyOpen
 * at once.
 */
#include "widgets/QtAlerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace tavi {

Alerts::Answer QtAlerts::runAlert(const std::string& key, const std::string& title,
                                  const std::string& text, const std::string& defaultButton,
                                  const std::string& alternate) {
    // Because other is empty there is no third button, so Other cannot come back. Default covers
    // every remaining answer.
    switch (runThreeButtonAlert(key, title, text, defaultButton, alternate, {})) {
        case ThreeWayAnswer::AlreadyOpen:
            return Answer::AlreadyOpen;
        case ThreeWayAnswer::Alternate:
            return Answer::Alternate;
        default:
            return Answer::Default;
    }
}

Alerts::ThreeWayAnswer QtAlerts::runThreeButtonAlert(const std::string& key,
                                                     const std::string& title,
                                                     const std::string& text,
                                                     const std::string& defaultButton,
                                                     const std::string& alternate,
                                                     const std::string& other) {
    // insert reports false in .second when the key is already present, which means a box with that
    // key is still open.
    if (!open_.insert(key).second) return ThreeWayAnswer::AlreadyOpen;
    QMessageBox box(parent_);
    box.setObjectName(QString::fromStdString(key));
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    QPushButton* first = box.addButton(QString::fromStdString(defaultButton),
                                       QMessageBox::AcceptRole);
    first->setObjectName("defaultButton");
    QPushButton* second = nullptr;
    if (!alternate.empty()) {
        // The alternate button gets RejectRole, so pressing Escape picks it when it exists.
        second = box.addButton(QString::fromStdString(alternate), QMessageBox::RejectRole);
        second->setObjectName("alternateButton");
    }
    QPushButton* third = nullptr;
    if (!other.empty()) {
        third = box.addButton(QString::fromStdString(other), QMessageBox::ActionRole);
        third->setObjectName("otherButton");
    }
    box.setDefaultButton(first);
    box.exec();
    // The key is freed once the box has closed, so the same key can raise an alert again.
    open_.erase(key);
    // The other button is checked first. Any ending that did not click the alternate or the other
    // button counts as Default.
    if (third && box.clickedButton() == third) return ThreeWayAnswer::Other;
    if (second && box.clickedButton() == second) return ThreeWayAnswer::Alternate;
    return ThreeWayAnswer::Default;
}

}  // namespace tavi
