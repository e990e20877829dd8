/*
 * Drives LoginWindowController through its modal loop and its buttons. runWith queues the test's
 * actions on a zero-delay timer, so they run inside runModal's loop against the shown window and
 * end it by pressing a button. The tests cover initial focus, lower-casing of the address, the
 * result codes for log-in, cancel and close, the create-account button, and centring over another
 * widget.
 */
#include "config/LoginWindowController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace tavi {
namespace {

// Runs `during` once the modal loop is running, then answers with the button's action.
int runWith(LoginWindowController& login, std::function<void()> during) {
    // A zero-delay single shot fires only once runModal has started the event loop. Calling
    // `during` directly would act before the window is up, and runModal would then wait with
    // nothing left to end it.
    QTimer::singleShot(0, [during] { during(); });
    return login.runModal();
}

TEST(LoginWindowControllerTest, PrefilledAddressPutsTheFocusOnThePasswordAndReadsInLowerCase) {
    LoginWindowController login("https://www.tavi.test/join?source=linux", nullptr);
    login.setUsername("Ann@Example.COM");
    login.setShouldShowCreateAccountButton(false);
    QWidget* focused = nullptr;
    const int code = runWith(login, [&] {
        // Focus is read before any typing, so it shows where runModal placed it given the
        // prefilled address.
        focused = login.window()->focusWidget();
        login.passwordTextField()->setText("Secret");
        login.clickLoginButton();
    });
    EXPECT_EQ(code, LoginWindowController::kLogIn);
    EXPECT_EQ(focused, login.passwordTextField());
    EXPECT_EQ(login.username(), "ann@example.com");
    EXPECT_EQ(login.password(), "Secret");
    EXPECT_TRUE(login.createAccountButton()->isHidden());
    EXPECT_FALSE(login.window()->isVisible());
}

TEST(LoginWindowControllerTest, CancelAndClosingAnswerCancel) {
    // An empty URL with a null opener is enough here. The same controller runs its modal loop
    // twice, once per way of cancelling.
    LoginWindowController login("", nullptr);
    EXPECT_EQ(runWith(login, [&] { login.clickCancelButton(); }), LoginWindowController::kCancel);
    // reject() is the dialog's own close path; it must answer kCancel just like the Cancel button.
    EXPECT_EQ(runWith(login, [&] { login.window()->reject(); }), LoginWindowController::kCancel);
    EXPECT_TRUE(login.createAccountButton()->isHidden());
}

TEST(LoginWindowControllerTest, CreateAccountOpensTheRegistrationPage) {
    std::vector<std::string> opened;
    LoginWindowController login("https://www.tavi.test/join?source=linux",
                                [&](const std::string& url) { opened.push_back(url); });
    // No modal loop is needed: the click alone passes the URL given to the constructor to the
    // opener, and only once.
    login.clickCreateAccountButton();
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.tavi.test/join?source=linux"});
}

TEST(LoginWindowControllerTest, CenterOnWindowCentresTheFrame) {
    LoginWindowController login("", nullptr);
    QWidget other;
    other.setGeometry(100, 200, 800, 600);
    login.window()->resize(300, 200);
    login.centerOnWindow(&other);
    const QRect frame = login.window()->frameGeometry();
    const QRect target = other.frameGeometry();
    // A tolerance of 1 allows for integer rounding when QRect computes the centres of the two
    // frames.
    EXPECT_NEAR(frame.center().x(), target.center().x(), 1);
    EXPECT_NEAR(frame.center().y(), target.center().y(), 1);
}

}  // namespace
}  // namespace tavi
