/*
 * Checks the desktop bus code against a dbus-daemon of its own: the fixture's PrivateBus starts
 * one before each test and makes it the session bus. FakeBusProgram takes a well-known name on
 * that bus and answers one or two methods on its own event-loop thread, so its handlers share
 * state with the test only under a mutex or through atomics. The tests cover notifications and
 * their body escaping, quitting and activating a named application, single-instance ownership of a
 * name, losing the bus while running, and having no bus at all.
 */
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/DesktopTestSupport.h"
#include "desktop/PrivateBus.h"
#include "platform/desktop/DesktopApplicationBus.h"
#include "platform/desktop/DesktopApplicationInstance.h"
#include "platform/desktop/FreedesktopNotifications.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// Serves one method (or two) on a name of the private session bus from its own thread.
class FakeBusProgram {
  public:
    template <typename Handler>
    FakeBusProgram(const std::string& name, const std::string& path, const std::string& interface,
                   const std::string& method, Handler handler)
        : connection_(sdbus::createSessionBusConnection(name)),
          object_(sdbus::createObject(*connection_, path)) {
        // sdbus-c++ deduces the method's D-Bus signature from the handler's parameter and return
        // types.
        object_->registerMethod(method).onInterface(interface).implementedAs(std::move(handler));
        object_->finishRegistration();
        // From here on, handlers run on the connection's own thread, in parallel with the test
        // body.
        connection_->enterEventLoopAsync();
    }
    template <typename Handler, typename OtherHandler>
    FakeBusProgram(const std::string& name, const std::string& path, const std::string& interface,
                   const std::string& method, Handler handler, const std::string& otherMethod,
                   OtherHandler otherHandler)
        : connection_(sdbus::createSessionBusConnection(name)),
          object_(sdbus::createObject(*connection_, path)) {
        object_->registerMethod(method).onInterface(interface).implementedAs(std::move(handler));
        object_->registerMethod(otherMethod)
            .onInterface(interface)
            .implementedAs(std::move(otherHandler));
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }
    ~FakeBusProgram() { connection_->leaveEventLoop(); }

  private:
    // Declared before object_, so it is destroyed after it: the object is torn down while its
    // connection still exists.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
};

struct Notified {
    std::string application, icon, summary, body;
    uint32_t replaces;
    int32_t timeout;
};

class DesktopBusTest : public testing::Test {
  protected:
    template <typename Fn>
    std::string debugLog(Fn fn) {
        return logOf(QVRLogLevelDebug, folder_ / "log", fn);
    }

    TemporaryFolder folder_;
    // Declared after folder_, so the daemon starts after the folder exists and is stopped before
    // the folder goes.
    PrivateBus bus_;
};

TEST_F(DesktopBusTest, NotificationReachesTheServerWithTheApplicationTitleAndText) {
    // The Notify handler runs on the server's thread, while the test reads received on its own
    // thread.
    std::mutex mutex;
    std::vector<Notified> received;
    FakeBusProgram server(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        [&](const std::string& application, uint32_t replaces, const std::string& icon,
            const std::string& summary, const std::string& body,
            const std::vector<std::string>& actions,
            const std::map<std::string, sdbus::Variant>& hints, int32_t timeout) -> uint32_t {
            EXPECT_TRUE(actions.empty());
            EXPECT_TRUE(hints.empty());
            std::lock_guard lock(mutex);
            // Fields follow Notified's order (application, icon, summary, body, replaces,
            // timeout), not the order of Notify's arguments.
            received.push_back({application, icon, summary, body, replaces, timeout});
            // Serves as the notification id: 1 for the first call.
            return static_cast<uint32_t>(received.size());
        });
    FreedesktopNotifications client;
    client.registerApplication("Tavi", {"Restore Started", "Restore Finished"},
                               {"Restore Started"});
    client.notify("Restore Started", "3 files", "Restore Started");
    // Registered but not enabled, and never registered: neither is shown.
    client.notify("Restore Finished", "", "Restore Finished");
    client.notify("Backup Started", "", "Backup Started");

    // There is no waiting here, so the test relies on notify returning only after the server has
    // handled the call.
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].application, "Tavi");
    EXPECT_EQ(received[0].summary, "Restore Started");
    EXPECT_EQ(received[0].body, "3 files");
    EXPECT_EQ(received[0].icon, "");
    EXPECT_EQ(received[0].replaces, 0u);
    // Per the notification spec, replaces 0 asks for a new notification and timeout -1 leaves the
    // expiry to the server.
    EXPECT_EQ(received[0].timeout, -1);
}

// A body is text: a server that takes markup in bodies gets "<", ">" and "&" as entities, one
// that does not gets the text as it is, and one that does not say is taken to take markup.
TEST_F(DesktopBusTest, ANotificationBodyIsShownAsTextWhereTheServerTakesMarkup) {
    const std::string body = "Restoring <font size=7 color=red>a&b</font>";
    const std::string escaped = "Restoring &lt;font size=7 color=red&gt;a&amp;b&lt;/font&gt;";
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> capabilities;
        std::string shown;
    };
    const Case cases[] = {
        {"markup", std::vector<std::string>{"body", "body-markup"}, escaped},
        {"no markup", std::vector<std::string>{"body", "persistence"}, body},
        {"no answer", std::nullopt, escaped},
    };
    std::mutex mutex;
    const Case* current = nullptr;
    std::vector<std::string> bodies;
    auto notify = [&](const std::string&, uint32_t, const std::string&, const std::string&,
                      const std::string& received, const std::vector<std::string>&,
                      const std::map<std::string, sdbus::Variant>&, int32_t) -> uint32_t {
        std::lock_guard lock(mutex);
        bodies.push_back(received);
        return 1;
    };
    auto capabilities = [&]() -> std::vector<std::string> {
        std::lock_guard lock(mutex);
        // A D-Bus error reply stands for a server that cannot report its capabilities.
        if (!current->capabilities) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "none");
        return *current->capabilities;
    };
    FakeBusProgram server("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.freedesktop.Notifications", "Notify", notify, "GetCapabilities",
                          capabilities);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            // Set under the lock, because the capabilities handler reads current on the server's
            // thread.
            current = &c;
            bodies.clear();
        }
        // A new client asks the server again.
        FreedesktopNotifications client;
        client.registerApplication("Tavi", {"Restore Started"}, {"Restore Started"});
        client.notify("Restore Started", body, "Restore Started");
        std::lock_guard lock(mutex);
        // Exactly one Notify call per case, carrying the body as that server should receive it.
        EXPECT_EQ(bodies, std::vector<std::string>{c.shown});
    }
}

// The private bus has no owner of the notification name, so the call fails without raising
// anything.
TEST_F(DesktopBusTest, WithoutANotificationServerTheNotificationIsDroppedWithADebugLine) {
    FreedesktopNotifications client;
    client.registerApplication("Tavi", {"Backup Finished"}, {"Backup Finished"});
    std::string log = debugLog([&] { client.notify("Backup Finished", "", "Backup Finished"); });
    EXPECT_NE(log.find("Desktop notification \"Backup Finished\" dropped"), std::string::npos)
        << log;
}

TEST_F(DesktopBusTest, QuitReachesTheApplicationThatOwnsTheName) {
    // 1 means nobody owns the name; 0 means Quit was delivered; 2 (see below) means no bus at all.
    EXPECT_EQ(DesktopApplicationBus::quit(DesktopApplicationBus::kStatusApplicationName), 1);
    std::atomic<int> quits{0};
    {
        FakeBusProgram status(DesktopApplicationBus::kStatusApplicationName,
                              DesktopApplicationBus::kObjectPath,
                              DesktopApplicationBus::kInterface, "Quit", [&] { ++quits; });
        EXPECT_EQ(DesktopApplicationBus::quit(DesktopApplicationBus::kStatusApplicationName), 0);
    }
    // Checked after the fake program's scope has ended, once its event loop has stopped.
    EXPECT_EQ(quits, 1);
}

TEST_F(DesktopBusTest, OneInstanceOwnsTheNameAndServesQuitAndActivate) {
    const std::string name = DesktopApplicationBus::kDecryptApplicationName;
    std::atomic<int> quits{0};
    std::atomic<int> activations{0};
    DesktopApplicationInstance::Claim claim{};
    auto first = DesktopApplicationInstance::claim(
        name, {[&] { ++quits; }, [&] { ++activations; }}, claim);
    ASSERT_TRUE(first);
    EXPECT_EQ(claim, DesktopApplicationInstance::Claim::Owned);

    // Fails while first holds the name and sets claim to say so; its empty handlers are never
    // called.
    EXPECT_FALSE(DesktopApplicationInstance::claim(name, {}, claim));
    EXPECT_EQ(claim, DesktopApplicationInstance::Claim::AlreadyRunning);
    // The call returns once the handler has run.
    EXPECT_EQ(DesktopApplicationBus::activate(name), 0);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(DesktopApplicationBus::quit(name), 0);
    EXPECT_EQ(quits, 1);

    // Releasing the instance frees the name: nobody answers Quit now, and a new claim takes the
    // name again.
    first.reset();
    EXPECT_EQ(DesktopApplicationBus::quit(name), 1);
    EXPECT_TRUE(DesktopApplicationInstance::claim(name, {}, claim));
    EXPECT_EQ(claim, DesktopApplicationInstance::Claim::Owned);
}

// An open window keeps working when the session bus goes away: the program goes on without
// its name, and says so once.
TEST_F(DesktopBusTest, LosingTheSessionBusLeavesTheProgramRunningWithoutItsName) {
    const std::string name = DesktopApplicationBus::kRestoreApplicationName;
    // Captures warnings only, so the line about going on without the name has to be logged at
    // warning level or above.
    std::string log = logOf(QVRLogLevelWarning, folder_ / "log", [&] {
        DesktopApplicationInstance::Claim claim{};
        auto instance = DesktopApplicationInstance::claim(name, {}, claim);
        ASSERT_TRUE(instance);
        // Killing the daemon closes every connection, including the instance's, which notices the
        // loss on its own thread.
        bus_.stop();
        // Polls the log file until the message shows up, because the loss is reported
        // asynchronously.
        EXPECT_TRUE(eventually([&] {
            return readFile(folder_ / "log").find("Lost the session bus") != std::string::npos;
        }));
    });
    // The message is known to be present, so the first and last occurrence being at the same place
    // means it was logged exactly once.
    EXPECT_EQ(log.find("Lost the session bus"), log.rfind("Lost the session bus")) << log;
    EXPECT_NE(log.find(name + " goes on without its name"), std::string::npos) << log;
}

TEST(DesktopBusWithoutBusTest, NoSessionBusDropsAndQuitFails) {
    TemporaryFolder folder;
    // Points at a socket in an empty folder where no daemon listens; this test has no PrivateBus
    // fixture.
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder / "no-bus");
    FreedesktopNotifications client;
    client.registerApplication("Tavi", {"Backup Finished"}, {"Backup Finished"});
    client.notify("Backup Finished", "", "Backup Finished");  // must neither throw nor hang
    EXPECT_EQ(DesktopApplicationBus::quit(DesktopApplicationBus::kStatusApplicationName), 2);
    DesktopApplicationInstance::Claim claim{};
    EXPECT_FALSE(DesktopApplicationInstance::claim(DesktopApplicationBus::kDecryptApplicationName,
                                                   {}, claim));
    EXPECT_EQ(claim, DesktopApplicationInstance::Claim::NoBus);
}

}  // namespace
}  // namespace tavi
