/*
 * Runs the first-launch setup assistant as a stack of named pages in one window. Next dispatches
 * on the current page's object name, and every show*Tab call pushes its own name on
 * tabSelectorStack_, which Previous replays. Sign-in runs on its own thread; the answer is posted
 * back to the main thread and only delivered while the shared alive_ flag is true, which the
 * destructor clears before joining. Every write to the configuration goes through storing, which
 * turns a QVRException into a logged alert and a false result, so a failed step leaves the current
 * page shown.
 */
#include "config/SetupAssistantController.h"

#include <openssl/crypto.h>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "model/KeyManager.h"
#include "model/SettingsKeys.h"
#include "transfer/VeskClient.h"
#include "widgets/KXClickableURLTextField.h"
#include "widgets/StateProgressIndicator.h"

namespace tavi {

namespace {

// showLoginError gives these sign-in error codes their own alerts. Any other code gets the generic
// alert with its hexadecimal form.
constexpr int64_t kServerError = 0x80000011;
constexpr int64_t kInvalidLogin = 4;
constexpr int64_t kTooManyComputers = 0x8000000e;

// Object names of the pages. showTab finds a page by its name and selectedPage reads it back, so
// each name must be unique among the window's widgets.
constexpr char kLogin[] = "Login";
constexpr char kEncryption[] = "Encryption";
constexpr char kPersonalKey[] = "PersonalKey";
constexpr char kPersonalKeyExists[] = "PersonalKeyExists";
constexpr char kUpdates[] = "Updates";
constexpr char kDone[] = "Done";

// Closing the window is the Cancel button.
class AssistantDialog : public QDialog {
  public:
    explicit AssistantDialog(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
    // Escape goes through reject too. The dialog is not hidden here, because clickCancel ends the
    // program.
    void reject() override { onClose_(); }

  private:
    std::function<void()> onClose_;
};

std::string trimmedLowerCase(const QString& text) {
    return text.trimmed().toLower().toStdString();
}

// The code as 32-bit hexadecimal, the form the error tables use.
std::string hex(int64_t code) {
    char text[16];
    // The code is cut to 32 bits first, so a code of -1 prints as "ffffffff". Eight digits and the
    // terminator fit in the 16 bytes.
    std::snprintf(text, sizeof text, "%x", static_cast<uint32_t>(code));
    return text;
}

void wipe(QLineEdit* field) {
    field->clear();
}

}  // namespace

SetupAssistantController::SetupAssistantController(Context context)
    : context_(std::move(context)) {
    buildWindow();
}

SetupAssistantController::~SetupAssistantController() {
    *alive_ = false;
    // Cancels any sign-in still running and waits for its thread, which must not outlive the
    // controller it points to.
    stopLoginThread();
}

// --- The window ----------------------------------------------------------------------------

void SetupAssistantController::buildWindow() {
    // AssistantDialog sends the close button and Escape to clickCancel, the same path as the
    // Cancel button.
    window_ = std::make_unique<AssistantDialog>([this] { clickCancel(); });
    window_->setObjectName("SetupAssistant");
    window_->setWindowTitle("Tavi Setup Assistant");
    window_->setMinimumSize(560, 380);
    auto* layout = new QVBoxLayout(window_.get());
    tabView_ = new QStackedWidget;
    tabView_->setObjectName("tabView");
    // The page stack takes the window's spare height; stretch 1 keeps the buttons at the bottom.
    layout->addWidget(tabView_, 1);
    // The page order sets the stack's indices. The first page added, the login page, is the one
    // shown until showTab is called.
    buildLoginPage();
    buildEncryptionPage();
    buildPersonalKeyPages();
    buildUpdatesPage();
    buildDonePage();

    // The buttons are made after the pages. The page callbacks that use them only run on text
    // changes or show*Tab, which come later.
    auto* buttons = new QHBoxLayout;
    cancelButton_ = new QPushButton("Cancel");
    cancelButton_->setObjectName("cancelButton");
    previousButton_ = new QPushButton("Previous");
    previousButton_->setObjectName("previousButton");
    nextButton_ = new QPushButton("Next");
    nextButton_->setObjectName("nextButton");
    nextButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addStretch(1);
    buttons->addWidget(previousButton_);
    buttons->addWidget(nextButton_);
    layout->addLayout(buttons);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { clickCancel(); });
    connect(previousButton_, &QPushButton::clicked, this, [this] { clickPreviousButton(); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { clickNextButton(); });
}

QWidget* SetupAssistantController::addPage(const char* identifier, const QString& title,
                                           const QString& text) {
    auto* page = new QWidget;
    page->setObjectName(identifier);
    auto* layout = new QVBoxLayout(page);
    auto* heading = new QLabel(title);
    QFont font = heading->font();
    font.setBold(true);
    // Headings are 1.3 times the default size: a 10-point font becomes 13 points.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    layout->addWidget(heading);
    auto* explanation = new QLabel(text);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    tabView_->addWidget(page);
    return page;
}

void SetupAssistantController::buildLoginPage() {
    QWidget* page = addPage(kLogin, "Welcome to Tavi",
                            "Sign in with the e-mail address and password of your Tavi "
                            "backup account.");
    // addPage gave the page a QVBoxLayout, so this cast is valid. The same holds for the other
    // page builders.
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    usernameTextField_ = new QLineEdit;
    usernameTextField_->setObjectName("usernameTextField");
    usernameTextField_->setPlaceholderText("E-mail address");
    passwordTextField_ = new QLineEdit;
    passwordTextField_->setObjectName("passwordTextField");
    passwordTextField_->setEchoMode(QLineEdit::Password);
    passwordTextField_->setPlaceholderText("Password");
    layout->addWidget(new QLabel("E-mail address:"));
    layout->addWidget(usernameTextField_);
    layout->addWidget(new QLabel("Password:"));
    layout->addWidget(passwordTextField_);
    auto* progress = new QHBoxLayout;
    loginProgressIndicator_ = new StateProgressIndicator;
    loginProgressIndicator_->setObjectName("loginProgressIndicator");
    loginProgressIndicator_->hide();
    loginProgressTextField_ = new QLabel;
    loginProgressTextField_->setObjectName("loginProgressTextField");
    progress->addWidget(loginProgressIndicator_);
    progress->addWidget(loginProgressTextField_, 1);
    layout->addLayout(progress);
    layout->addStretch(1);
    newAccountTextField_ = new KXClickableURLTextField;
    newAccountTextField_->setObjectName("newAccountTextField");
    // Without a registration link, the text is plain and has nothing to click.
    if (context_.site.registrationLink.empty()) {
        newAccountTextField_->setStringValue("No account yet? Ask your Tavi provider for one.");
    } else {
        newAccountTextField_->setAttributedStringValue(
            {{"No account yet? ", ""},
             {"Create a Tavi account", context_.site.registrationLink},
             {".", ""}});
    }
    if (context_.openURL) {
        // Without an `openURL` callback no opener is set.
        newAccountTextField_->setURLOpener([this](const QUrl& url) {
            context_.openURL(url.toString().toStdString());
            return true;
        });
    }
    layout->addWidget(newAccountTextField_);
    // Each keystroke in either field re-evaluates whether Next can be pressed.
    connect(usernameTextField_, &QLineEdit::textChanged, this, [this] { loginTextFieldDidChange(); });
    connect(passwordTextField_, &QLineEdit::textChanged, this, [this] { loginTextFieldDidChange(); });
}

void SetupAssistantController::buildEncryptionPage() {
    QWidget* page = addPage(kEncryption, "Encryption",
                            "Your files are encrypted on this computer before they are sent. "
                            "Choose the key they are encrypted with.");
    qvrEncryptionButtonCell_ =
        addRadioButton(page, "qvrEncryptionButtonCell", "Use Tavi's key (recommended)");
    selfEncryptionButtonCell_ = addRadioButton(
        page, "selfEncryptionButtonCell",
        "Use a personal key of my own (nobody, Tavi included, can restore my files without it)");
    // Both buttons end up siblings on the page, so Qt's auto-exclusivity keeps exactly one
    // checked; the first is checked by default. The same applies on the updates page.
    qvrEncryptionButtonCell_->setChecked(true);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
}

void SetupAssistantController::buildPersonalKeyPages() {
    QWidget* page = addPage(kPersonalKey, "Personal Key",
                            "Type the personal key your files will be encrypted with, twice. "
                            "Keep it safe: without it your backed-up files cannot be restored.");
    // The new-key page needs the key twice. nextFromPersonalKey compares the two entries when Next
    // is pressed.
    privateKeyTextView_ = addKeyField(page, "privateKeyTextView", "Personal key:");
    privateKeyConfirmTextView_ =
        addKeyField(page, "privateKeyConfirmTextView", "The same key again:");
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);

    page = addPage(kPersonalKeyExists, "Personal Key",
                   "Your account already encrypts its backups with a personal key. Type that key "
                   "so this computer can use it.");
    // The second page takes an account's existing key once, with nothing to compare.
    oldPrivateKeyTextView_ = addKeyField(page, "oldPrivateKeyTextView", "Personal key:");
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
}

// A hidden-text field under its label, on a page's layout.
QLineEdit* SetupAssistantController::addKeyField(QWidget* page, const char* name,
                                                 const QString& label) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setEchoMode(QLineEdit::Password);
    page->layout()->addWidget(new QLabel(label));
    page->layout()->addWidget(field);
    // Every key field reports to one handler, which looks at the page shown to decide what Next
    // needs.
    connect(field, &QLineEdit::textChanged, this, [this] { keyTextFieldDidChange(); });
    return field;
}

QRadioButton* SetupAssistantController::addRadioButton(QWidget* page, const char* name,
                                                       const QString& text) {
    auto* button = new QRadioButton(text);
    button->setObjectName(name);
    // Only the button and its text take clicks, so the widget is no wider than they are.
    static_cast<QVBoxLayout*>(page->layout())->addWidget(button, 0, Qt::AlignLeft);
    return button;
}

void SetupAssistantController::buildUpdatesPage() {
    QWidget* page = addPage(kUpdates, "Updates",
                            "New versions of Tavi can be installed as soon as they come out.");
    autoUpdateButtonCell_ =
        addRadioButton(page, "autoUpdateButtonCell", "Install updates automatically");
    manualUpdateButtonCell_ =
        addRadioButton(page, "manualUpdateButtonCell", "Ask me before installing updates");
    autoUpdateButtonCell_->setChecked(true);
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
}

void SetupAssistantController::buildDonePage() {
    QWidget* page = addPage(kDone, "Tavi is set up",
                            "Press Next to choose the files and folders to back up.");
    static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
}

// --- Pages ---------------------------------------------------------------------------------

void SetupAssistantController::startForNewInstall() {
    // The login page is shown before the optional hook adds the status item to the login items.
    showLoginTab();
    if (context_.addStatusToLoginItems) context_.addStatusToLoginItems();
}

std::string SetupAssistantController::selectedPage() const {
    return tabView_->currentWidget()->objectName().toStdString();
}

void SetupAssistantController::showTab(const char* selector, const char* identifier) {
    // Pushes the show* method's name rather than the page, so Previous re-runs that method and its
    // button setup.
    tabSelectorStack_.push_back(selector);
    tabView_->setCurrentWidget(tabView_->findChild<QWidget*>(identifier));
}

void SetupAssistantController::showLoginTab() {
    showTab("showLoginTab", kLogin);
    // Next is enabled when the user is already signed in; otherwise loginTextFieldDidChange
    // decides it from the fields.
    setButtonStatesNext(loggedIn_, false, true);
    if (!loggedIn_) loginTextFieldDidChange();
}

void SetupAssistantController::showEncryptionTab() {
    showTab("showEncryptionTab", kEncryption);
    setButtonStatesNext(true, true, true);
}

void SetupAssistantController::showPersonalKeyTab() {
    showTab("showPersonalKeyTab", kPersonalKey);
    // Next starts disabled. keyTextFieldDidChange, which runs after showTab because it reads the
    // page shown, enables it if the fields still hold text.
    setButtonStatesNext(false, true, true);
    keyTextFieldDidChange();
}

void SetupAssistantController::showPersonalKeyExistsTab() {
    showTab("showPersonalKeyExistsTab", kPersonalKeyExists);
    setButtonStatesNext(false, true, true);
    keyTextFieldDidChange();
}

void SetupAssistantController::showUpdatesTab() {
    showTab("showUpdatesTab", kUpdates);
    setButtonStatesNext(true, true, true);
}

void SetupAssistantController::showDoneTab() {
    showTab("showDoneTab", kDone);
    // The last page disables Cancel; Next there finishes setup through done.
    setButtonStatesNext(true, true, false);
}

void SetupAssistantController::performSelector(const std::string& selector) {
    static const std::vector<std::pair<std::string, void (SetupAssistantController::*)()>>
        selectors = {{"showLoginTab", &SetupAssistantController::showLoginTab},
                     {"showEncryptionTab", &SetupAssistantController::showEncryptionTab},
                     {"showPersonalKeyTab", &SetupAssistantController::showPersonalKeyTab},
                     {"showPersonalKeyExistsTab",
                      &SetupAssistantController::showPersonalKeyExistsTab},
                     {"showUpdatesTab", &SetupAssistantController::showUpdatesTab},
                     {"showDoneTab", &SetupAssistantController::showDoneTab}};
    // A name not in the table does nothing.
    for (const auto& [name, show] : selectors) {
        if (name == selector) (this->*show)();
    }
}

void SetupAssistantController::setButtonStatesNext(bool next, bool previous, bool cancel) {
    nextButton_->setEnabled(next);
    previousButton_->setEnabled(previous);
    cancelButton_->setEnabled(cancel);
}

void SetupAssistantController::loginTextFieldDidChange() {
    // While signed in or signing in, Next keeps the state that showLoginTab or the sign-in steps
    // gave it.
    if (loggedIn_ || signInRunning()) return;
    nextButton_->setEnabled(!usernameTextField_->text().isEmpty() &&
                            !passwordTextField_->text().isEmpty());
}

void SetupAssistantController::keyTextFieldDidChange() {
    const std::string page = selectedPage();
    if (page == kPersonalKey) {
        // Both entries only need to be non-empty here; whether they match is checked when Next is
        // pressed.
        nextButton_->setEnabled(!privateKeyTextView_->text().isEmpty() &&
                                !privateKeyConfirmTextView_->text().isEmpty());
    } else if (page == kPersonalKeyExists) {
        nextButton_->setEnabled(!oldPrivateKeyTextView_->text().isEmpty());
    }
}

// --- Buttons -------------------------------------------------------------------------------

void SetupAssistantController::clickNextButton() {
    const std::string page = selectedPage();
    if (page == kLogin) {
        doLogin();
    } else if (page == kEncryption) {
        const bool generic = qvrEncryptionButtonCell_->isChecked();
        // Tavi's key is stored as 0 and a personal key as 1. If the write fails, the page stays
        // and Next can be pressed again.
        if (!storing([&] { context_.configuration->setIntSetting(generic ? 0 : 1,
                                                                 QVREncryptionTypeKey); })) {
            return;
        }
        // With Tavi's key there is nothing more to enter, so the personal key page is skipped.
        generic ? showUpdatesTab() : showPersonalKeyTab();
    } else if (page == kPersonalKey) {
        nextFromPersonalKey();
    } else if (page == kPersonalKeyExists) {
        // Moves on only when the key is stored; otherwise the typed key stays in the field for
        // another try.
        if (setKeyWithTextView(oldPrivateKeyTextView_)) showUpdatesTab();
    } else if (page == kUpdates) {
        const bool silent = autoUpdateButtonCell_->isChecked();
        if (!storing([&] { context_.configuration->setBoolSetting(
                               silent, QVRSilentyInstallUpdatesKey); })) {
            return;
        }
        showDoneTab();
    } else if (page == kDone) {
        done();
    }
}

void SetupAssistantController::clickPreviousButton() {
    // Needs the current page and one before it. On the first page, Previous does nothing.
    if (tabSelectorStack_.size() < 2) return;
    tabSelectorStack_.pop_back();
    // Both entries are popped because replaying the selector pushes the target again. [Login,
    // Encryption, PersonalKey] becomes [Login] and then [Login, Encryption].
    std::string selector = tabSelectorStack_.back();
    tabSelectorStack_.pop_back();
    performSelector(selector);
}

void SetupAssistantController::clickCancel() {
    context_.alerts->runAlert("setup-cancel", "Tavi setup is not finished. ",
                              "You have not finished setting up Tavi. To finish later, open "
                              "Tavi from your applications menu.",
                              "OK");
    // Stops the sign-in before terminating, so its thread is joined rather than left running.
    stopLoginThread();
    // The result is ignored. A failed write shows its alert, and the program still terminates.
    storing([&] {
        context_.configuration->setBoolSetting(true, QVRSetupRunAssistantOnNextLaunchKey);
    });
    context_.terminate();
}

void SetupAssistantController::done() {
    // The flag is cleared first. If that fails, the assistant stays open on the last page, and the
    // service is not notified.
    if (!storing([&] {
            context_.configuration->setBoolSetting(false, QVRSetupRunAssistantOnNextLaunchKey);
        })) {
        return;
    }
    // The service is optional; the configuration window is launched either way.
    if (context_.service) context_.service->configDidChange();
    context_.launchConfig();
    window_->hide();
}

bool SetupAssistantController::storing(const std::function<void()>& fn) {
    // Only QVRException is turned into an alert; any other exception propagates to the caller.
    try {
        fn();
        return true;
    } catch (const QVRException& e) {
        showConfigurationFailure(e);
        return false;
    }
}

void SetupAssistantController::showConfigurationFailure(const QVRException& e) {
    QVRLogError("Setup cannot use the configuration: %s", e.what());
    context_.alerts->runAlert("setup-store", "Tavi is not set up completely.",
                              "Tavi's configuration could not be used (" + e.reason() +
                                  ").\n\nPlease make sure Tavi is installed completely, or "
                                  "contact us at " + context_.site.supportEmail + ".",
                              "OK");
}

// --- Keys ----------------------------------------------------------------------------------

void SetupAssistantController::nextFromPersonalKey() {
    if (privateKeyTextView_->text() != privateKeyConfirmTextView_->text()) {
        context_.alerts->runAlert("key-mismatch", "The keys do not match.",
                                  "Please type the same personal key in both fields.", "OK");
        // Only the confirmation is cleared, so the user retypes the second entry against the
        // first.
        wipe(privateKeyConfirmTextView_);
        return;
    }
    // The warning is shown at most once per controller, after the user answers Yes. Cancel returns
    // with both fields kept.
    if (!warnedAboutPrivateKeyHosage_) {
        auto answer = context_.alerts->runAlert(
            "personal-key", "Personal Key Warning",
            "I understand that if I ever lose this key, that neither I nor Tavi will be able to "
            "decrypt my files, which will be permanently lost.",
            "Yes", "Cancel");
        if (answer != Alerts::Answer::Default) return;
        warnedAboutPrivateKeyHosage_ = true;
    }
    if (setKeyWithTextView(privateKeyTextView_)) showUpdatesTab();
}

bool SetupAssistantController::setKeyWithTextView(QLineEdit* textView) {
    // Each copy of the typed key is cleansed as soon as the next one is made: the UTF-8 bytes, the
    // typed Bytes, then the derived key after storing it.
    QByteArray utf8 = textView->text().toUtf8();
    Bytes typed(utf8.begin(), utf8.end());
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    Bytes key = KeyManager::keyDataForLongKeyData(typed);
    OPENSSL_cleanse(typed.data(), typed.size());
    const bool stored = storing([&] { context_.configuration->setPrivateEncryptionKey(key); });
    OPENSSL_cleanse(key.data(), key.size());
    // The fields are cleared only when the key is stored, so a failure leaves the typed key to
    // retry with.
    if (stored) clearKeyFields();
    return stored;
}

void SetupAssistantController::clearKeyFields() {
    // All three key fields are cleared, whichever page was used.
    wipe(privateKeyTextView_);
    wipe(privateKeyConfirmTextView_);
    wipe(oldPrivateKeyTextView_);
}

// --- Sign-in -------------------------------------------------------------------------------

void SetupAssistantController::setLoginFieldsEnabled(bool enabled) {
    usernameTextField_->setEnabled(enabled);
    passwordTextField_->setEnabled(enabled);
}

void SetupAssistantController::doLogin() {
    // Already signed in, as after Previous back to this page: Next only routes again, without a
    // new sign-in.
    if (loggedIn_) {
        routeAfterLogin();
        return;
    }
    AccountSignIn::Request request;
    // Kept for storeLogin, so the stored username is the address that was sent, trimmed and in
    // lower case.
    email_ = trimmedLowerCase(usernameTextField_->text());
    request.email = email_;
    request.password = passwordTextField_->text().toStdString();
    try {
        Configuration& configuration = *context_.configuration;
        request.veskURL = configuration.veskURL();
        request.machineId = configuration.machineId();
        request.machineName = configuration.machineName();
        request.machineSIDHash = configuration.machineSIDHash();
        request.machineMACHash = configuration.machineMACHash();
    } catch (const QVRException& e) {
        // If the configuration cannot be read, the password copy is cleansed and no thread is
        // started.
        OPENSSL_cleanse(request.password.data(), request.password.size());
        showConfigurationFailure(e);
        return;
    }
    setLoginFieldsEnabled(false);
    loginProgressIndicator_->show();
    loginProgressIndicator_->startAnimation();
    loginProgressTextField_->setText("Logging in...");
    // Only Cancel stays enabled while signing in.
    setButtonStatesNext(false, false, true);
    startLoginThread(std::move(request));
}

void SetupAssistantController::startLoginThread(AccountSignIn::Request request) {
    // Cleared so that a cancel during this attempt still reaches stopLoginThread.
    loginAnswered_ = false;
    auto main = ThreadRecord::current();
    // loginThread_ must not be joinable here. loginFinished joins it, and Next stays disabled
    // while it runs.
    loginThread_ = std::thread([accounts = context_.accounts, main, alive = std::weak_ptr(alive_),
                                self = this, request = std::move(request)]() mutable {
        setThreadName("setup-login");
        // Blocks on this thread. The thread's copy of the password is cleansed as soon as the call
        // returns.
        AccountSignIn::Answer answer = accounts->signIn(request);
        OPENSSL_cleanse(request.password.data(), request.password.size());
        try {
            performInThread(main, [alive, self, answer] {
                // The weak pointer fails to lock or the flag is false once the controller is gone,
                // and then the answer is dropped.
                if (auto token = alive.lock(); token && *token) self->loginFinished(answer);
            });
        } catch (const QVRException& e) {
            QVRLogWarning("Sign-in answer not delivered: %s", e.what());
        }
    });
}

void SetupAssistantController::stopLoginThread() {
    if (!loginThread_.joinable()) return;
    // Asks for a cancel only while no answer has been delivered; otherwise the thread is only
    // ending and is just joined.
    if (!loginAnswered_) context_.accounts->cancel();
    loginThread_.join();
}

void SetupAssistantController::loginFinished(const AccountSignIn::Answer& answer) {
    // Marks the answer delivered before joining, so stopLoginThread never asks for a cancel after
    // this.
    loginAnswered_ = true;
    if (loginThread_.joinable()) loginThread_.join();
    // Next is enabled before the branches. The error path narrows it again through
    // loginTextFieldDidChange.
    setButtonStatesNext(true, false, true);
    loginProgressIndicator_->stopAnimation();
    if (answer.error) {
        loginProgressIndicator_->setState(1);
        showLoginError(*answer.error);
        setLoginFieldsEnabled(true);
        loginTextFieldDidChange();
        return;
    }
    loginProgressIndicator_->setState(0);
    // A failed write leaves loggedIn_ false and the fields enabled, so Next signs in again.
    if (!storing([&] { storeLogin(answer); })) {
        setLoginFieldsEnabled(true);
        loginProgressTextField_->setText("");
        return;
    }
    loggedIn_ = true;
    loginProgressTextField_->setText("Logged in.");
    routeAfterLogin();
}

void SetupAssistantController::storeLogin(const AccountSignIn::Answer& answer) {
    Configuration& configuration = *context_.configuration;
    configuration.setUsername(email_);
    // The password is read again from the field, because the request's copy was cleansed on the
    // sign-in thread.
    std::string password = passwordTextField_->text().toStdString();
    configuration.setPassword(password);
    OPENSSL_cleanse(password.data(), password.size());
    configuration.setCachedQuota(answer.quota);
    encryptionSetting_ = answer.encryptionType;
    // -1 from the answer is not written; routeAfterLogin then asks for the choice on the
    // encryption page.
    if (encryptionSetting_ != -1) {
        configuration.setIntSetting(encryptionSetting_, QVREncryptionTypeKey);
    }
}

void SetupAssistantController::routeAfterLogin() {
    // -1 leads to the encryption choice, 1 to the page for an existing personal key, and any other
    // value straight to updates.
    if (encryptionSetting_ == -1) {
        showEncryptionTab();
    } else if (encryptionSetting_ == 1) {
        showPersonalKeyExistsTab();
    } else {
        showUpdatesTab();
    }
}

void SetupAssistantController::showLoginError(const QVRError& error) {
    const std::string message = QVRError::messageForCode(error.code());
    const std::string& support = context_.site.supportEmail;
    const std::string website = context_.site.websiteName;
    // With no website address, the alternate button text stays empty, so no Visit button is
    // offered.
    const std::string button = context_.site.websiteUrl.empty() ? "" : "Visit " + website;
    std::string title;
    std::string text;
    std::string alternate;
    if (error.code() == kServerError) {
        title = "Tavi server error.";
        QVRLog("Tavi server error: %s", message.c_str());
        text = "Tavi could not log you in because of an internal error.\n\nPlease try again later "
               "or contact us at " + support + ".";
    } else if (error.code() == kInvalidLogin) {
        title = "Login failed.";
        QVRLog("Login failed: %s", message.c_str());
        text = "The email address and password you provided appear to be incorrect. Please check "
               "that you have entered this information correctly.\n\nYou can check your password "
               "by logging in at " + website + ".";
        alternate = button;
    } else if (error.code() == kTooManyComputers) {
        title = "Account has too many computers.";
        QVRLog("Account has too many computers: %s", message.c_str());
        text = "You have already reached the maximum number of computers backing up to your Tavi "
               "account. Please log in at " + website +
               ", remove a computer from your account and try again.";
        alternate = button;
    } else {
        title = "Unexpected error.";
        // Only the generic error logs the raw response from the sign-in service, or "(null)" when
        // there is none.
        const Value& response = lookup(error.userInfo(), VeskResponseKey);
        QVRLog("Unexpected error during login: %s (%s) -- %s", message.c_str(),
               hex(error.code()).c_str(), response.isNull() ? "(null)" : response.asString().c_str());
        text = "Tavi could not log you in. Please try again later or contact us at " + support +
               ".\n\nError: " + message + " (" + hex(error.code()) + ")";
    }
    // The progress line takes the alert's title, shortened for the too-many-computers case.
    loginProgressTextField_->setText(title == "Account has too many computers."
                                         ? "Too many computers."
                                         : QString::fromStdString(title));
    // The website opens only when the Visit button was offered and pressed, and only if an
    // `openURL` callback is set.
    if (context_.alerts->runAlert("login-error", title, text, "OK", alternate) ==
            Alerts::Answer::Alternate &&
        context_.openURL) {
        context_.openURL(context_.site.websiteUrl);
    }
}

}  // namespace tavi
