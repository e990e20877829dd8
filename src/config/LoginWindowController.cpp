/*
 * Builds the login dialog once in the constructor and keeps pointers to its fields and the
 * create-account button. The buttons only call the click methods: Log In and Cancel end the
 * dialog's exec loop with Accepted or Rejected, which runModal maps to its two codes. The
 * create-account button leaves the dialog open and hands the stored link to the `openURL`
 * callback. Callers read the fields through username and password after runModal returns.
 */
#include "config/LoginWindowController.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavi {

LoginWindowController::LoginWindowController(std::string registrationLink,
                                             std::function<void(const std::string&)> openURL)
    : registrationLink_(std::move(registrationLink)), openURL_(std::move(openURL)) {
    // The controller owns the dialog; every widget and layout below is parented to it through the
    // layouts and is deleted with it.
    window_ = std::make_unique<QDialog>();
    window_->setObjectName("Login");
    window_->setWindowTitle("Log In to Tavi");
    auto* layout = new QVBoxLayout(window_.get());
    auto* text = new QLabel("Tavi could not log in to your account. Please enter the e-mail "
                            "address and password of your Tavi account.");
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* form = new QFormLayout;
    usernameTextField_ = new QLineEdit;
    usernameTextField_->setObjectName("usernameTextField");
    passwordTextField_ = new QLineEdit;
    passwordTextField_->setObjectName("passwordTextField");
    passwordTextField_->setEchoMode(QLineEdit::Password);
    form->addRow("E-mail address:", usernameTextField_);
    form->addRow("Password:", passwordTextField_);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    createAccountButton_ = new QPushButton("Create Account…");
    createAccountButton_->setObjectName("createAccountButton");
    // With auto-default off, a focused Create Account or Cancel button does not take over Return,
    // so Return in either field always presses Log In.
    createAccountButton_->setAutoDefault(false);
    // An empty link hides the button from the start; setShouldShowCreateAccountButton cannot show
    // it later.
    createAccountButton_->setVisible(!registrationLink_.empty());
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("cancelButton");
    cancel->setAutoDefault(false);
    auto* login = new QPushButton("Log In");
    login->setObjectName("loginButton");
    login->setDefault(true);
    buttons->addWidget(createAccountButton_);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(login);
    layout->addLayout(buttons);
    connect(login, &QPushButton::clicked, this, [this] { clickLoginButton(); });
    connect(cancel, &QPushButton::clicked, this, [this] { clickCancelButton(); });
    connect(createAccountButton_, &QPushButton::clicked, this,
            [this] { clickCreateAccountButton(); });
}

LoginWindowController::~LoginWindowController() = default;

int LoginWindowController::runModal() {
    window_->setWindowModality(Qt::ApplicationModal);
    // A username set beforehand through setUsername puts the cursor in the password field.
    if (!usernameTextField_->text().isEmpty()) {
        passwordTextField_->setFocus();
    } else {
        usernameTextField_->setFocus();
    }
    // A rejected dialog (Escape, the close button) is a Cancel.
    const int code = window_->exec() == QDialog::Accepted ? kLogIn : kCancel;
    // Hiding after exec keeps the dialog and its field contents for a later runModal.
    window_->hide();
    return code;
}

void LoginWindowController::centerOnWindow(QWidget* other) {
    if (!other) return;
    const QRect frame = other->frameGeometry();
    const QSize size = window_->frameGeometry().size();
    // Centres the dialog's frame on the other frame. With the other at x 100 and width 800 and
    // this one 400 wide, x = 100 + 400 - 200 = 300.
    window_->move(frame.x() + frame.width() / 2 - size.width() / 2,
                  frame.y() + frame.height() / 2 - size.height() / 2);
    window_->update();
}

std::string LoginWindowController::username() const {
    return usernameTextField_->text().trimmed().toLower().toStdString();
}

void LoginWindowController::setUsername(const std::string& username) {
    usernameTextField_->setText(QString::fromStdString(username));
}

std::string LoginWindowController::password() const {
    // The password is answered exactly as typed, without trimming.
    return passwordTextField_->text().toStdString();
}

void LoginWindowController::setShouldShowCreateAccountButton(bool show) {
    // The link is checked again, so `show` cannot bring back a button that has no link to open.
    createAccountButton_->setVisible(show && !registrationLink_.empty());
}

void LoginWindowController::clickLoginButton() {
    window_->done(QDialog::Accepted);
}

void LoginWindowController::clickCancelButton() {
    window_->done(QDialog::Rejected);
}

void LoginWindowController::clickCreateAccountButton() {
    // The dialog stays open and runModal keeps waiting.
    if (openURL_ && !registrationLink_.empty()) openURL_(registrationLink_);
}

}  // namespace tavi
