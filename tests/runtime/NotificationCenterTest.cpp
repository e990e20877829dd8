/*
 * Checks NotificationCenter: which observers a post reaches by name and by sender, that post calls
 * them one after another in the order they were added, on the posting thread, and how adding or
 * removing observers during a post takes effect. Each test uses its own center, and the observers
 * record their calls in local variables.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/NotificationCenter.h"

namespace tavi {
namespace {

// Two distinct addresses serve as senders; only the addresses are compared, never what they hold.
char senderA, senderB;

struct MatchCase {
    std::string observedName;
    const void* observedObject;
    std::string postedName;
    const void* postedObject;
    bool called;
};

TEST(NotificationCenterTest, ObserversMatchByNameAndObject) {
    // An empty observed name matches any name. A null observed object matches any sender,
    // including none, while a set object matches only that exact sender.
    const MatchCase cases[] = {
        {"Done", nullptr, "Done", nullptr, true},   {"Done", nullptr, "Done", &senderA, true},
        {"Done", nullptr, "Other", nullptr, false}, {"", nullptr, "Anything", &senderB, true},
        {"Done", &senderA, "Done", &senderA, true}, {"Done", &senderA, "Done", &senderB, false},
        {"Done", &senderA, "Done", nullptr, false}, {"", &senderA, "Anything", &senderA, true},
    };
    for (const auto& c : cases) {
        NotificationCenter center;
        bool called = false;
        center.addObserver(c.observedName, c.observedObject,
                           [&](const Notification&) { called = true; });
        center.post(c.postedName, c.postedObject);
        EXPECT_EQ(called, c.called)
            << "observing '" << c.observedName << "', posting '" << c.postedName << "'";
    }
}

TEST(NotificationCenterTest, PostRunsObserversInOrderOnThePostingThreadBeforeReturning) {
    NotificationCenter center;
    std::vector<int> order;
    std::thread::id ranOn;
    std::string received;
    for (int i = 1; i <= 3; ++i) {
        center.addObserver("Progress", nullptr, [&, i](const Notification& n) {
            order.push_back(i);
            ranOn = std::this_thread::get_id();
            received = lookup(n.userInfo, "path").asString();
        });
    }
    // Posting from another thread shows that observers run on the poster's thread, and that post
    // has run them all by the time it returns.
    std::thread poster([&] { center.post("Progress", &senderA, {{"path", "/a/b"}}); });
    auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ranOn, posterId);
    EXPECT_EQ(received, "/a/b");
}

TEST(NotificationCenterTest, RemovalDuringAPostStopsLaterCalls) {
    NotificationCenter center;
    std::vector<std::string> calls;
    uint64_t self = 0, victim = 0;
    // "remover" runs first and removes "victim" before its turn, so "victim" never runs.
    center.addObserver("N", nullptr, [&](const Notification&) {
        calls.push_back("remover");
        center.removeObserver(victim);
    });
    self = center.addObserver("N", nullptr, [&](const Notification&) {
        calls.push_back("self");
        // "self" removes itself during its first call, so the second post reaches only "remover".
        center.removeObserver(self);
    });
    victim =
        center.addObserver("N", nullptr, [&](const Notification&) { calls.push_back("victim"); });
    center.post("N");
    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"remover", "self", "remover"}));
    // Removing an id that has already been removed is ignored.
    center.removeObserver(victim);  // already gone: ignored
}

TEST(NotificationCenterTest, ObserverAddedDuringAPostWaitsForTheNextPost) {
    NotificationCenter center;
    int late = 0;
    bool added = false;
    center.addObserver("N", nullptr, [&](const Notification&) {
        if (added) return;
        added = true;
        // The observer added inside the first post does not run in that post; its first call comes
        // with the second post.
        center.addObserver("N", nullptr, [&](const Notification&) { ++late; });
    });
    center.post("N");
    EXPECT_EQ(late, 0);
    center.post("N");
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace tavi
