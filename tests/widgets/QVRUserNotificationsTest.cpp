/*
 * Checks that QVRUserNotifications registers its five titles with a desktop notification client
 * when it is built. When posting, it maps notification names to those titles and logs any name it
 * does not know. A fake client writes everything it receives into vectors the fixture owns.
 */
#include "widgets/QVRUserNotifications.h"

#include <gtest/gtest.h>

#include "desktop/DesktopTestSupport.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

struct Shown {
    std::string title, description, name;
    bool operator==(const Shown&) const = default;
};

class FakeClient : public DesktopNotificationClient {
  public:
    // The client holds references, so the fixture's vectors must outlive it; the fixture declares
    // them before the notifications.
    FakeClient(std::string& application, std::vector<std::string>& all,
               std::vector<std::string>& enabled, std::vector<Shown>& shown)
        : application_(application), all_(all), enabled_(enabled), shown_(shown) {}
    void registerApplication(const std::string& application, const std::vector<std::string>& all,
                             const std::vector<std::string>& enabled) override {
        application_ = application;
        all_ = all;
        enabled_ = enabled;
    }
    void notify(const std::string& title, const std::string& description,
                const std::string& name) override {
        shown_.push_back({title, description, name});
    }

  private:
    std::string& application_;
    std::vector<std::string>& all_;
    std::vector<std::string>& enabled_;
    std::vector<Shown>& shown_;
};

class QVRUserNotificationsTest : public testing::Test {
  protected:
    std::string application_;
    std::vector<std::string> all_, enabled_;
    std::vector<Shown> shown_;
    // Declared after the fields it writes into, so they are already built when its constructor
    // registers with the client.
    QVRUserNotifications notifications_{
        std::make_unique<FakeClient>(application_, all_, enabled_, shown_)};
};

TEST_F(QVRUserNotificationsTest, RegistersTheFiveTitlesInTableOrderAsAllAndEnabled) {
    const std::vector<std::string> titles{"Backup Started", "Backup Finished", "Update Available",
                                          "Restore Started", "Restore Finished"};
    // Registration happened in the fixture's constructor; nothing in the test triggers it.
    EXPECT_EQ(application_, "Tavi");
    EXPECT_EQ(all_, titles);
    EXPECT_EQ(enabled_, titles);
}

TEST_F(QVRUserNotificationsTest, PostsTheTitleOfEachNameWithItsText) {
    // The name can be given as the class constant or as its plain string.
    notifications_.postNotification(QVRUserNotifications::QVRRestoreStartedNotification,
                                    "3 files to /home/ann");
    // The text may be left out, in which case it arrives empty, just as an explicit empty string
    // does.
    notifications_.postNotification("QVRBackupFinishedNotification");
    notifications_.postNotification("QVRBackupStartedNotification", "");
    // The title is passed both as the title and as the name the client sees.
    EXPECT_EQ(shown_, (std::vector<Shown>{
                          {"Restore Started", "3 files to /home/ann", "Restore Started"},
                          {"Backup Finished", "", "Backup Finished"},
                          {"Backup Started", "", "Backup Started"},
                      }));
    EXPECT_EQ(QVRUserNotifications::titleForNotificationName("QVRUpdateAvailableNotification"),
              "Update Available");
    EXPECT_EQ(QVRUserNotifications::titleForNotificationName("QVRRestoreFinishedNotification"),
              "Restore Finished");
}

TEST_F(QVRUserNotificationsTest, AnUnknownNameIsLoggedOnceAndShowsNothing) {
    TemporaryFolder folder;
    std::string log = logOf(QVRLogLevelInfo, folder / "log", [&] {
        // This name has no title in the table.
        notifications_.postNotification("QVRBackupScanStartedNotification", "text");
    });
    EXPECT_TRUE(shown_.empty());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("QVRBackupScanStartedNotification"), std::string::npos) << log;
    // Lookups take notification names, so a title passed as a name finds nothing.
    EXPECT_FALSE(QVRUserNotifications::titleForNotificationName("Backup Started"));
}

}  // namespace
}  // namespace tavi
