/*
 * Drives SetupAssistantController through its pages with fakes standing in for sign-in, alerts and
 * the backup service. Callbacks in the context append to `events`. The fixture prepares
 * inter-thread messaging and the Qt run-loop adapter, writes the deployment file, and opens its
 * own Configuration on the same name, to read back what the assistant stores. assistant() builds
 * the controller lazily and starts a new install, so each test can script the fakes or rewrite
 * files first. Resetting assistant_ makes the next call build a fresh one. signIn types
 * credentials, clicks Next and pumps events until the background sign-in ends.
 */
#include "config/SetupAssistantController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ConfigTestSupport.h"
#include "foundation/InterThreadMessaging.h"
#include "model/KeyManager.h"
#include "model/SettingsKeys.h"
#include "transfer/VeskClient.h"
#include "support/StderrCapture.h"
#include "widgets/QtRunLoopAdapter.h"
#include "widgets/StateProgressIndicator.h"

namespace tavi {
namespace {

// Counts configDidChange calls so tests can check that finishing setup notifies the service
// exactly once; rescheduling is ignored.
class CountingService : public BackupServiceControl {
  public:
    void configDidChange() override { ++configChanges; }
    void rescheduleNextBackup() override {}
    int configChanges = 0;
};

// Builds a successful answer: no error, a quota defaulting to 5 << 20 (5,242,880), and the
// account's encryption type.
AccountSignIn::Answer signedIn(int32_t encryptionType, int64_t quota = 5 << 20) {
    return {std::nullopt, quota, encryptionType};
}

// Builds a refusal from an error code. The server response is attached under VeskResponseKey only
// when one is given. Quota 0 and encryption type -1 fill the remaining fields.
AccountSignIn::Answer refused(int64_t code, const std::string& response = {}) {
    Dict info;
    if (!response.empty()) info[VeskResponseKey] = response;
    return {QVRError::errorForCode(code, info), 0, -1};
}

class SetupAssistantTest : public testing::Test {
  protected:
    SetupAssistantTest() {
        prepareForInterThreadMessages();
        // The adapter is installed only if none exists yet, so repeated fixtures share one.
        if (!QtRunLoopAdapter::instance()) QtRunLoopAdapter::install();
        // The deployment file must exist before assistant() runs, because the context's
        // SupportSite is read from it at that point.
        writeDeploymentFile();
        config = Configuration::configuration("tavi-test");
    }

    SetupAssistantController& assistant() {
        // Construction waits for the first call, so a test can set accounts.script, holdAnswers or
        // the deployment file first.
        if (!assistant_) {
            SetupAssistantController::Context context;
            context.accounts = &accounts;
            context.alerts = &alerts;
            context.service = &service;
            context.site = SupportSite::fromDeployment();
            context.configuration = Configuration::configuration("tavi-test");
            context.launchConfig = [this] { events.push_back("launchConfig"); };
            context.terminate = [this] { events.push_back("terminate"); };
            context.openURL = [this](const std::string& url) { events.push_back("open " + url); };
            context.addStatusToLoginItems = [this] { events.push_back("loginItem"); };
            assistant_ = std::make_unique<SetupAssistantController>(std::move(context));
            assistant_->startForNewInstall();
        }
        return *assistant_;
    }

    // Types the credentials, presses Next and waits for the answer.
    void signIn(const QString& email = "ann@example.com", const QString& password = "pw") {
        assistant().usernameTextField()->setText(email);
        assistant().passwordTextField()->setText(password);
        ASSERT_TRUE(assistant().nextButton()->isEnabled());
        assistant().nextButton()->click();
        // ASSERT here returns only from this helper, not from the calling test, on a failed
        // precondition.
        ASSERT_TRUE(processEventsUntil([&] { return !assistant().signInRunning(); }));
    }

    ScopedTaviRoot root;
    FakeAccountSignIn accounts;
    FakeAlerts alerts;
    CountingService service;
    std::vector<std::string> events;
    std::unique_ptr<Configuration> config;  // the test's own view of state.db
    std::unique_ptr<SetupAssistantController> assistant_;
};

TEST_F(SetupAssistantTest, SignInRoutesByTheAccountsEncryptionType) {
    struct Case {
        int32_t encryptionType;
        const char* page;
        std::optional<int32_t> stored;
    };
    const Case cases[] = {
        {-1, "Encryption", std::nullopt},
        {0, "Updates", 0},
        {1, "PersonalKeyExists", 1},
    };
    for (const Case& c : cases) {
        // The stored type is cleared and the controller rebuilt for each case, so one case's
        // stored value cannot carry into the next.
        config->setSetting(SQLiteValue(), QVREncryptionTypeKey);
        assistant_.reset();
        accounts.script = {signedIn(c.encryptionType)};
        signIn();
        EXPECT_EQ(assistant().selectedPage(), c.page) << c.encryptionType;
        EXPECT_EQ(assistant().loginProgressTextField()->text(), "Logged in.");
        EXPECT_EQ(assistant().loginProgressIndicator()->state(), 0);
        EXPECT_FALSE(assistant().usernameTextField()->isEnabled());
        if (c.stored) {
            // The default -7 keeps a missing value from passing as 0 or 1.
            EXPECT_EQ(config->intSettingForKey(QVREncryptionTypeKey, -7), *c.stored);
        } else {
            EXPECT_EQ(config->settingForKey(QVREncryptionTypeKey), std::nullopt);
        }
    }
    // One "loginItem" event per successful sign-in: three cases give three.
    EXPECT_EQ(events, (std::vector<std::string>{"loginItem", "loginItem", "loginItem"}));
}

TEST_F(SetupAssistantTest, CredentialsAreTrimmedAndStoredOnlyAfterSuccess) {
    // The first request is refused and its alert dismissed with Default; the second succeeds with
    // a 7 << 20 quota.
    accounts.script = {refused(4), signedIn(0, 7 << 20)};
    alerts.answers = {Alerts::Answer::Default};
    signIn("  Ann@Example.COM \n", " pass word ");
    EXPECT_EQ(config->username(), std::nullopt) << "nothing stored before a success";
    EXPECT_EQ(assistant().selectedPage(), "Login");

    assistant().nextButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return !assistant().signInRunning(); }));
    ASSERT_EQ(accounts.requests.size(), 2u);
    // The address is trimmed and lower-cased, while the password is sent exactly as typed, inner
    // and outer spaces included.
    EXPECT_EQ(accounts.requests[1].email, "ann@example.com");
    EXPECT_EQ(accounts.requests[1].password, " pass word ");
    EXPECT_EQ(accounts.requests[1].machineId, config->machineId());
    EXPECT_EQ(config->username(), "ann@example.com");
    EXPECT_EQ(config->password(), " pass word ");
    EXPECT_EQ(config->cachedQuota(), 7 << 20);

    // Back on the Login page, Next routes again without a second request.
    assistant().previousButton()->click();
    EXPECT_EQ(assistant().selectedPage(), "Login");
    EXPECT_TRUE(assistant().nextButton()->isEnabled());
    assistant().nextButton()->click();
    EXPECT_EQ(assistant().selectedPage(), "Updates");
    EXPECT_EQ(accounts.requestCount(), 2u);
}

TEST_F(SetupAssistantTest, EachRefusalHasItsStatusTextAndAlert) {
    struct Case {
        AccountSignIn::Answer answer;
        const char* status;
        const char* title;
        const char* inText;
        bool webSiteButton;
    };
    // Each row pairs a refusal with the status text, alert title, a fragment of the alert text,
    // and whether the alert offers a web-site button.
    const Case cases[] = {
        {refused(0x80000011), "Tavi server error.", "Tavi server error.",
         "internal error.\n\nPlease try again later or contact us at help@tavi.test.", false},
        {refused(4), "Login failed.", "Login failed.", "logging in at www.tavi.test", true},
        {refused(0x8000000e), "Too many computers.", "Account has too many computers.",
         "maximum number of computers", true},
        {refused(-252, "ERROR: SOMETHING"), "Unexpected error.", "Unexpected error.",
         "contact us at help@tavi.test.\n\nError: ", false},
    };
    for (const Case& c : cases) {
        // The assistant is kept across cases. After each refusal it returns to Login with its
        // fields enabled, so the next signIn can run.
        alerts.shown.clear();
        accounts.script = {c.answer};
        signIn();
        EXPECT_EQ(assistant().loginProgressTextField()->text().toStdString(), c.status);
        EXPECT_EQ(assistant().loginProgressIndicator()->state(), 1);
        ASSERT_EQ(alerts.shown.size(), 1u) << c.title;
        EXPECT_EQ(alerts.shown[0].title, c.title);
        EXPECT_NE(alerts.shown[0].text.find(c.inText), std::string::npos) << alerts.shown[0].text;
        // A non-empty alternate button title is taken as the web-site button being offered.
        EXPECT_EQ(!alerts.shown[0].alternate.empty(), c.webSiteButton) << c.title;
        EXPECT_TRUE(assistant().usernameTextField()->isEnabled());
        EXPECT_EQ(assistant().selectedPage(), "Login");
        EXPECT_FALSE(assistant().loggedIn());
    }
    // The web-site button of a refusal opens the site.
    accounts.script = {refused(4)};
    // Answering the refusal alert with Alternate picks the web-site button, which opens the
    // support site's address through the openURL callback.
    alerts.answers = {Alerts::Answer::Alternate};
    signIn();
    EXPECT_EQ(events.back(), "open https://www.tavi.test/");
}

TEST_F(SetupAssistantTest, PersonalKeyIsTypedTwiceWarnedOnceFoldedAndCleared) {
    // An answer of -1 leads to the Encryption page, where choosing self-encryption moves to
    // PersonalKey and stores type 1 at once.
    accounts.script = {signedIn(-1)};
    signIn();
    assistant().selfEncryptionButtonCell()->setChecked(true);
    assistant().nextButton()->click();
    ASSERT_EQ(assistant().selectedPage(), "PersonalKey");
    EXPECT_EQ(config->intSettingForKey(QVREncryptionTypeKey), 1);
    EXPECT_FALSE(assistant().nextButton()->isEnabled());

    const std::string longKey(70, 'k');
    assistant().privateKeyTextView()->setText(QString::fromStdString(longKey));
    EXPECT_FALSE(assistant().nextButton()->isEnabled()) << "the second field is empty";
    // A mismatched confirmation gets one alert and stores nothing.
    assistant().privateKeyConfirmTextView()->setText("typo");
    assistant().nextButton()->click();
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"The keys do not match."});
    EXPECT_EQ(assistant().selectedPage(), "PersonalKey");
    EXPECT_EQ(config->privateEncryptionKey(), std::nullopt);

    assistant().privateKeyConfirmTextView()->setText(QString::fromStdString(longKey));
    alerts.answers = {Alerts::Answer::Alternate};  // Cancel in the warning
    assistant().nextButton()->click();
    EXPECT_EQ(alerts.shown.back().title, "Personal Key Warning");
    EXPECT_EQ(assistant().selectedPage(), "PersonalKey");

    assistant().nextButton()->click();  // Yes
    EXPECT_EQ(assistant().selectedPage(), "Updates");
    // The 70-character key is stored as keyDataForLongKeyData of its bytes, and both fields are
    // emptied afterwards.
    EXPECT_EQ(config->privateEncryptionKey(),
              KeyManager::keyDataForLongKeyData(Bytes(longKey.begin(), longKey.end())));
    EXPECT_TRUE(assistant().privateKeyTextView()->text().isEmpty());
    EXPECT_TRUE(assistant().privateKeyConfirmTextView()->text().isEmpty());

    // Back and forward again: no second warning.
    const size_t warnings = alerts.shown.size();
    assistant().previousButton()->click();
    ASSERT_EQ(assistant().selectedPage(), "PersonalKey");
    assistant().privateKeyTextView()->setText("short");
    assistant().privateKeyConfirmTextView()->setText("short");
    assistant().nextButton()->click();
    EXPECT_EQ(alerts.shown.size(), warnings);
    // On the second pass no warning is shown, and the five-character key is stored byte for byte
    // as typed.
    EXPECT_EQ(config->privateEncryptionKey(), Bytes({'s', 'h', 'o', 'r', 't'}));
}

TEST_F(SetupAssistantTest, PreviousRetracesThePagesShown) {
    accounts.script = {signedIn(-1)};
    // On the first page Previous does nothing; the stack holds only the login selector.
    assistant().previousButton()->click();  // disabled, and nothing to go back to
    EXPECT_EQ(assistant().tabSelectorStack(), std::vector<std::string>{"showLoginTab"});
    signIn();
    // Next on Encryption with the default choice stores type 0 and goes to Updates.
    assistant().nextButton()->click();  // Encryption, generic key
    EXPECT_EQ(config->intSettingForKey(QVREncryptionTypeKey, -7), 0);
    ASSERT_EQ(assistant().selectedPage(), "Updates");
    assistant().previousButton()->click();
    EXPECT_EQ(assistant().selectedPage(), "Encryption");
    assistant().previousButton()->click();
    EXPECT_EQ(assistant().selectedPage(), "Login");
    EXPECT_FALSE(assistant().previousButton()->isEnabled());
    // Retracing pops the stack back to its single starting entry, and Previous is disabled again.
    EXPECT_EQ(assistant().tabSelectorStack(), std::vector<std::string>{"showLoginTab"});
}

TEST_F(SetupAssistantTest, DoneClearsTheFlagStoresUpdatesAndOpensTheSelection) {
    // The flag is set first so the test can see Done clear it.
    config->setBoolSetting(true, QVRSetupRunAssistantOnNextLaunchKey);
    accounts.script = {signedIn(0)};
    signIn();
    assistant().manualUpdateButtonCell()->setChecked(true);
    assistant().nextButton()->click();
    ASSERT_EQ(assistant().selectedPage(), "Done");
    EXPECT_FALSE(assistant().cancelButton()->isEnabled());
    // The default true means a false read proves the manual-update choice was written.
    EXPECT_FALSE(config->boolSettingForKey(QVRSilentyInstallUpdatesKey, true));
    assistant().nextButton()->click();
    EXPECT_FALSE(config->boolSettingForKey(QVRSetupRunAssistantOnNextLaunchKey, true));
    // Finishing notifies the service once and then launches the configuration window.
    EXPECT_EQ(service.configChanges, 1);
    EXPECT_EQ(events.back(), "launchConfig");
}

TEST_F(SetupAssistantTest, CancelDuringSignInEndsWithoutWaitingAndMarksSetupUnfinished) {
    // holdAnswers keeps the fake from answering, and waitForRequests(1) blocks until the request
    // is made. Sign-in is therefore still running when Cancel is pressed.
    accounts.holdAnswers = true;
    assistant().usernameTextField()->setText("ann@example.com");
    assistant().passwordTextField()->setText("pw");
    assistant().nextButton()->click();
    accounts.waitForRequests(1);
    EXPECT_EQ(assistant().loginProgressTextField()->text(), "Logging in...");
    EXPECT_FALSE(assistant().nextButton()->isEnabled());
    EXPECT_TRUE(assistant().cancelButton()->isEnabled());

    assistant().cancelButton()->click();
    // Cancel stops the pending request once, warns that setup is unfinished, sets the run-again
    // flag and terminates, storing no username.
    EXPECT_EQ(accounts.cancels, 1);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Tavi setup is not finished. ");
    EXPECT_TRUE(config->boolSettingForKey(QVRSetupRunAssistantOnNextLaunchKey));
    EXPECT_EQ(events.back(), "terminate");
    EXPECT_EQ(config->username(), std::nullopt);
}

TEST_F(SetupAssistantTest, ClosingTheWindowDuringSignInStopsTheThread) {
    accounts.holdAnswers = true;
    assistant().usernameTextField()->setText("ann@example.com");
    assistant().passwordTextField()->setText("pw");
    assistant().nextButton()->click();
    accounts.waitForRequests(1);
    // The fake answers a held request only once it is cancelled, so this reset finishing at all
    // shows the controller cancels before joining the thread.
    assistant_.reset();  // joins the thread: the fake answers only once cancelled
    EXPECT_EQ(accounts.cancels, 1);
    // The late answer is delivered with no controller left; the test passes if this does not
    // crash.
    QCoreApplication::processEvents();  // the late answer finds no window
}

TEST_F(SetupAssistantTest, MissingConfigurationKeyGivesAnAlertNotACrash) {
    // The rewritten file keeps only a domain line. Because assistant() is first called inside
    // signIn, the controller reads this file.
    writeFile(rootedPath(DeploymentSettings::kDefaultPath), "domain=tavi.test\n");
    signIn();
    EXPECT_EQ(accounts.requestCount(), 0u) << "no service address, no request";
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Tavi is not set up completely.");
    EXPECT_EQ(assistant().selectedPage(), "Login");
}

TEST_F(SetupAssistantTest, PasswordAndKeyAreNeverLogged) {
    StderrCapture capture(root / "stderr.log");
    // The refusal carries a server response so an error line is logged. The second answer, type 1,
    // leads to a page with an old-key field for typing the key.
    accounts.script = {refused(-252, "ERROR: X"), signedIn(1)};
    signIn("ann@example.com", "SecretPassword1");
    assistant().nextButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return !assistant().signInRunning(); }));
    assistant().oldPrivateKeyTextView()->setText("SecretKey2");
    assistant().nextButton()->click();
    const std::string log = capture.text();
    EXPECT_EQ(log.find("SecretPassword1"), std::string::npos) << log;
    EXPECT_EQ(log.find("SecretKey2"), std::string::npos) << log;
    // Finding the error line shows the capture did record stderr, so the two absent secrets mean
    // something.
    EXPECT_NE(log.find("Unexpected error during login"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavi
