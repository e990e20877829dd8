#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/AccountSignIn.h"
#include "config/SupportSite.h"
#include "foundation/QVRException.h"
#include "model/Configuration.h"
#include "widgets/Alerts.h"
#include "widgets/BackupServiceControl.h"

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace tavi {

class KXClickableURLTextField;
class StateProgressIndicator;

// The first-run window: a dialog with a stack of pages (Login, Encryption, PersonalKey,
// PersonalKeyExists, Updates, Done) through which the user signs in with the account's e-mail
// address and password, chooses the deployment's key or a personal key, chooses silent updates
// and finishes. Previous retraces the pages in the order they were shown.
//
// The sign-in runs on a "setup-login" thread that posts its answer back to the main thread;
// nothing is stored before it succeeds, and a success is kept for the life of the window (going
// back to Login and on again makes no second request). Cancel (or closing the window) stops a
// sign-in under way without waiting for its answer, marks the setup as not finished and ends the
// application; Done clears that mark, tells the service that the configuration changed and
// opens the backup-selection window.
//
// A new personal key is typed twice and must match; the key fields are emptied once the key
// is stored. The password and keys are never logged. A configuration that cannot store a
// secret (no deployment file, a damaged value) gives an alert, and the user stays on the page.
//
// Main thread only; the widgets are made with the controller. Everything in Context is not
// owned and outlives the controller. Destroying it stops the sign-in thread.
class SetupAssistantController : public QObject {
  public:
    struct Context {
        AccountSignIn* accounts = nullptr;
        Alerts* alerts = nullptr;
        BackupServiceControl* service = nullptr;
        SupportSite site;
        // The assistant's configuration; nullptr is not allowed.
        std::unique_ptr<Configuration> configuration;
        // The application's: open the backup-selection window; end the application; open a
        // web page; add the status application's login item when there is none.
        std::function<void()> launchConfig;
        std::function<void()> terminate;
        std::function<void(const std::string&)> openURL;
        std::function<void()> addStatusToLoginItems;
    };

    explicit SetupAssistantController(Context context);
    ~SetupAssistantController() override;

    QDialog* window() const { return window_.get(); }
    // The first page, and the status application's login item.
    void startForNewInstall();

    void clickNextButton();
    void clickPreviousButton();
    void clickCancel();

    // The identifier of the page shown.
    std::string selectedPage() const;
    const std::vector<std::string>& tabSelectorStack() const { return tabSelectorStack_; }
    bool loggedIn() const { return loggedIn_; }
    bool signInRunning() const { return loginThread_.joinable() && !loginAnswered_; }

    // The widgets, for the application's tests and the screenshot probe (by object name).
    QLineEdit* usernameTextField() const { return usernameTextField_; }
    QLineEdit* passwordTextField() const { return passwordTextField_; }
    QLineEdit* privateKeyTextView() const { return privateKeyTextView_; }
    QLineEdit* privateKeyConfirmTextView() const { return privateKeyConfirmTextView_; }
    QLineEdit* oldPrivateKeyTextView() const { return oldPrivateKeyTextView_; }
    QRadioButton* qvrEncryptionButtonCell() const { return qvrEncryptionButtonCell_; }
    QRadioButton* selfEncryptionButtonCell() const { return selfEncryptionButtonCell_; }
    QRadioButton* autoUpdateButtonCell() const { return autoUpdateButtonCell_; }
    QRadioButton* manualUpdateButtonCell() const { return manualUpdateButtonCell_; }
    QPushButton* nextButton() const { return nextButton_; }
    QPushButton* previousButton() const { return previousButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* loginProgressTextField() const { return loginProgressTextField_; }
    StateProgressIndicator* loginProgressIndicator() const { return loginProgressIndicator_; }

  private:
    void buildWindow();
    QWidget* addPage(const char* identifier, const QString& title, const QString& text);
    void buildLoginPage();
    void buildEncryptionPage();
    void buildPersonalKeyPages();
    QLineEdit* addKeyField(QWidget* page, const char* name, const QString& label);
    QRadioButton* addRadioButton(QWidget* page, const char* name, const QString& text);
    void buildUpdatesPage();
    void buildDonePage();

    void showLoginTab();
    void showEncryptionTab();
    void showPersonalKeyTab();
    void showPersonalKeyExistsTab();
    void showUpdatesTab();
    void showDoneTab();
    void showTab(const char* selector, const char* identifier);
    void performSelector(const std::string& selector);
    void setButtonStatesNext(bool next, bool previous, bool cancel);
    void loginTextFieldDidChange();
    void keyTextFieldDidChange();

    void doLogin();
    void startLoginThread(AccountSignIn::Request request);
    void loginFinished(const AccountSignIn::Answer& answer);
    void showLoginError(const QVRError& error);
    void storeLogin(const AccountSignIn::Answer& answer);
    void routeAfterLogin();
    void setLoginFieldsEnabled(bool enabled);
    void stopLoginThread();

    void nextFromPersonalKey();
    bool setKeyWithTextView(QLineEdit* textView);
    void clearKeyFields();
    void done();
    // Runs fn; a configuration that raises gives an alert and false.
    bool storing(const std::function<void()>& fn);
    void showConfigurationFailure(const QVRException& e);

    Context context_;
    std::vector<std::string> tabSelectorStack_;
    bool warnedAboutPrivateKeyHosage_ = false;
    bool loggedIn_ = false;
    int32_t encryptionSetting_ = -1;
    std::string email_;
    std::thread loginThread_;
    bool loginAnswered_ = false;
    // Posted answers check it: the window may be gone when one arrives.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::unique_ptr<QDialog> window_;
    QStackedWidget* tabView_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* previousButton_ = nullptr;
    QLineEdit* usernameTextField_ = nullptr;
    QLineEdit* passwordTextField_ = nullptr;
    StateProgressIndicator* loginProgressIndicator_ = nullptr;
    QLabel* loginProgressTextField_ = nullptr;
    KXClickableURLTextField* newAccountTextField_ = nullptr;
    QRadioButton* qvrEncryptionButtonCell_ = nullptr;
    QRadioButton* selfEncryptionButtonCell_ = nullptr;
    QLineEdit* privateKeyTextView_ = nullptr;
    QLineEdit* privateKeyConfirmTextView_ = nullptr;
    QLineEdit* oldPrivateKeyTextView_ = nullptr;
    QRadioButton* autoUpdateButtonCell_ = nullptr;
    QRadioButton* manualUpdateButtonCell_ = nullptr;
};

}  // namespace tavi
