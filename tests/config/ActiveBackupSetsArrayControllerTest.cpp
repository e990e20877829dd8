/*
 * Checks that ActiveBackupSetsArrayController keeps only the active sets, in the order of the
 * given list, and arranges them again only when asked to or when given a different list.
 */
#include <gtest/gtest.h>

#include "config/ActiveBackupSetsArrayController.h"
#include "model/FilesystemBackupSet.h"

namespace tavi {
namespace {

TEST(ActiveBackupSetsArrayControllerTest, ArrangesTheActiveSetsInListOrder) {
    auto set = [](const char* name, bool active) {
        // Ident -1 and empty scopes: only the name and the active flag matter here.
        return std::make_shared<FilesystemBackupSet>(-1, name, std::vector<std::string>{}, active);
    };
    const ActiveBackupSetsArrayController::Sets sets = {set("b", true), set("a", false),
                                                        set("c", true)};
    ActiveBackupSetsArrayController controller;
    controller.setActiveBackupSets(sets);
    EXPECT_EQ(controller.arrangedObjects(),
              (ActiveBackupSetsArrayController::Sets{sets[0], sets[2]}));

    sets[1]->setIsActive(true);
    controller.setActiveBackupSets(sets);  // the same list: nothing is arranged again
    EXPECT_EQ(controller.arrangedObjects().size(), 2u);
    // An explicit rearrange filters again and now picks up all three sets.
    controller.rearrangeObjects();
    EXPECT_EQ(controller.arrangedObjects(), sets);

    controller.setActiveBackupSets({});
    EXPECT_TRUE(controller.arrangedObjects().empty());
}

}  // namespace
}  // namespace tavi
