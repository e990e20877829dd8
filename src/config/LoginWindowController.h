#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QDialog;
class QLineEdit;
class QPushButton;
class QWidget;

namespace tavi {

// The modal window in which the user types the account's e-mail address and password when the
// stored ones are refused (window "Login"). runModal answers kLogIn or kCancel; closing the
// window is Cancel. The e-mail address is read in lower case; the password is never logged.
// The create-account button opens the registration page (`registrationLink`, with this
// platform's source parameter); without a link it is not shown.
//
// Main thread only; the window is made with the controller.
class LoginWindowController : public QObject {
  public:
    static constexpr int kLogIn = 0;
    static constexpr int kCancel = 1;

    LoginWindowController(std::string registrationLink,
                          std::function<void(const std::string&)> openURL);
    ~LoginWindowController() override;

    QDialog* window() const { return window_.get(); }
    // The password field gets the focus when an address is filled in already.
    int runModal();
    // Same size; centred on the other window.
    void centerOnWindow(QWidget* other);

    std::string username() const;
    void setUsername(const std::string& username);
    std::string password() const;
    void setShouldShowCreateAccountButton(bool show);

    void clickLoginButton();
    void clickCancelButton();
    void clickCreateAccountButton();

    QLineEdit* usernameTextField() const { return usernameTextField_; }
    QLineEdit* passwordTextField() const { return passwordTextField_; }
    QPushButton* createAccountButton() const { return createAccountButton_; }

  private:
    std::string registrationLink_;
    std::function<void(const std::string&)> openURL_;
    std::unique_ptr<QDialog> window_;
    QLineEdit* usernameTextField_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
    QPushButton* createAccountButton_ = nullptr;
};

}  // namespace tavi
