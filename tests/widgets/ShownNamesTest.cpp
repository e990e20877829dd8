#include "widgets/ShownNames.h"

#include <gtest/gtest.h>

#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

namespace tavi {
namespace {

// A name, a path's last component and a tool tip show every name of the hostile table as text
// that breaks no line and reorders nothing, and no two names alike.
TEST(ShownNamesTest, HostileNamesShowEscapedAndApart) {
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        const QString shown = QString::fromStdString(stringForShowingName(hostile.name));
        EXPECT_EQ(ShownNames::name(hostile.name), shown);
        EXPECT_EQ(ShownNames::lastPathComponent("/home/ann/" + hostile.name + "/"), shown);
        EXPECT_EQ(firstControlCharacter(ShownNames::toolTip("/home/ann/" + hostile.name)
                                            .toStdString()),
                  std::string::npos);
    }
    expectEachNameShownApart("name", [](const std::string& name) {
        return ShownNames::name(name).toStdString();
    });
    expectEachNameShownApart("last path component", [](const std::string& name) {
        return ShownNames::lastPathComponent("/home/ann/" + name).toStdString();
    });
    expectEachNameShownApart("tool tip", [](const std::string& name) {
        return ShownNames::toolTip("/home/ann/" + name).toStdString();
    });
}

}  // namespace
}  // namespace tavi
