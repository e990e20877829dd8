#include "widgets/QtAlerts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace tavi {
namespace {

QMessageBox* openBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

void press(QMessageBox* box, const QString& text) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) button->click();
    }
}

// Another timer keeps asking for the same alert while it is open, as the status checks do.
TEST(QtAlertsTest, AnAlertAskedForWhileItIsOpenIsNotShownAgain) {
    QtAlerts alerts;
    int alreadyOpen = 0;
    QTimer again;
    again.setInterval(10);
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (alerts.runAlert("stale", "Tavi", "again", "OK") != Alerts::Answer::AlreadyOpen) {
            ADD_FAILURE() << "a second alert opened";
        } else if (++alreadyOpen == 3 && openBox()) {
            EXPECT_EQ(openBox()->text(), "No backup for 7 days <b>!</b>");
            EXPECT_EQ(openBox()->textFormat(), Qt::PlainText);
            press(openBox(), "Back Up Now");
            again.stop();
        }
    });
    // Ends the test if alerts pile up instead.
    QTimer watchdog;
    watchdog.setInterval(2000);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        again.stop();
        if (openBox()) openBox()->buttons().first()->click();
    });
    watchdog.start();
    again.start();
    EXPECT_EQ(alerts.runAlert("stale", "Tavi", "No backup for 7 days <b>!</b>", "OK", "Back Up Now"),
              Alerts::Answer::Alternate);
    EXPECT_EQ(alreadyOpen, 3);

    // Closed, the same alert may open again.
    QTimer::singleShot(10, [] {
        if (openBox()) press(openBox(), "OK");
    });
    EXPECT_EQ(alerts.runAlert("stale", "Tavi", "No backup", "OK"), Alerts::Answer::Default);
}

}  // namespace
}  // namespace tavi
