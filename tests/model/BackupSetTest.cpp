/*
 * Tests how FilesystemBackupSet decides which paths belong to its scopes and what a copy keeps,
 * and how SetFoundFile shows a path relative to its scope, decides whether it is hidden, compares
 * and describes itself. ScopedHome points HOME at a known folder for the length of a test so that
 * a "~" scope expands to a predictable path. The SetFoundFile tests compare against kEllipsis,
 * which prefixes every path shown relative to a scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "model/FilesystemBackupSet.h"
#include "model/SetFoundFile.h"

namespace tavi {
namespace {

const char* const kEllipsis = "\xE2\x80\xA6";

class ScopedHome {
  public:
    explicit ScopedHome(const char* home) {
        // previous_ stays empty when HOME was unset, and the destructor then unsets HOME instead
        // of restoring a value.
        if (const char* old = getenv("HOME")) previous_ = old;
        setenv("HOME", home, 1);
    }
    ~ScopedHome() {
        if (previous_.empty()) {
            unsetenv("HOME");
        } else {
            setenv("HOME", previous_.c_str(), 1);
        }
    }

  private:
    std::string previous_;
};

TEST(FilesystemBackupSetTest, ScopesClaimPathsOnComponentBoundaries) {
    ScopedHome home("/home/ann");
    // "~/Documents" expands against the HOME set just above, while "/srv/shared/" keeps its
    // trailing slash in searchScopes.
    FilesystemBackupSet set(3, "Documents", {"~/Documents", "/srv/shared/"}, true);
    EXPECT_EQ(set.searchScopes(),
              (std::vector<std::string>{"/home/ann/Documents", "/srv/shared/"}));

    struct Case {
        const char* path;
        bool expected;
    };
    // "Documents Old" and "DocumentsX" share the scope as a string prefix but are not below it, so
    // a match needs a slash or the end of the path right after the scope.
    const Case cases[] = {
        {"/home/ann/Documents/a.txt", true},
        {"/home/ann/Documents", true},
        {"/home/ann/Documents Old/a.txt", false},
        {"/home/ann/DocumentsX", false},
        {"/srv/shared/x/y", true},
        {"/srv/sharedX", false},
        {"/home/ann/a.txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(set.pathBelongsInSet(c.path), c.expected) << c.path;

    // The plain BackupSet does not claim "/srv/a", even though that path lies inside its own
    // scope.
    BackupSet base(4, "Base", {"/srv"}, true);
    EXPECT_FALSE(base.pathBelongsInSet("/srv/a"));
}

TEST(FilesystemBackupSetTest, CopyKeepsClassAndContentsButNotChurning) {
    FilesystemBackupSet set(7, "Music", {"/m"}, false);
    set.appendFound({SetFoundFile("/m/a.mp3", 10, "/m")}, 1, 10);
    set.setChurning(true);

    auto copy = set.copy();
    ASSERT_NE(dynamic_cast<FilesystemBackupSet*>(copy.get()), nullptr);
    EXPECT_EQ(copy->ident(), 7);
    EXPECT_EQ(copy->name(), "Music");
    EXPECT_FALSE(copy->isActive());
    EXPECT_EQ(copy->allFound().size(), 1u);
    EXPECT_EQ(copy->count(), 1);
    EXPECT_EQ(copy->size(), 10);
    EXPECT_FALSE(copy->churning());
    EXPECT_TRUE(copy->pathBelongsInSet("/m/b.mp3"));
}

TEST(SetFoundFileTest, RelativePathAgainstScope) {
    // The part after the scope keeps its leading slash, while a path measured from "/" loses it. A
    // path outside its scope comes back whole, with no kEllipsis.
    EXPECT_EQ(SetFoundFile("/home/ann/Documents/a/b.txt", 1, "/home/ann/Documents").relativePath(),
              std::string(kEllipsis) + "/a/b.txt");
    // No scope: measured from "/".
    EXPECT_EQ(SetFoundFile("/a/b.txt", 1, std::nullopt).relativePath(),
              std::string(kEllipsis) + "a/b.txt");
    EXPECT_EQ(SetFoundFile("/elsewhere/b.txt", 1, "/home/ann").relativePath(), "/elsewhere/b.txt");
}

TEST(SetFoundFileTest, HiddenEqualityAndDescription) {
    EXPECT_TRUE(SetFoundFile("/home/ann/.cache/x", 1, "/").isHidden());
    // A dot inside a component, as in "a.b", does not make the file hidden. Only the ".cache"
    // component does.
    EXPECT_FALSE(SetFoundFile("/home/ann/a.b/x", 1, "/").isHidden());

    // Equality goes by path alone: size and scope differ here.
    EXPECT_EQ(SetFoundFile("/a", 1, "/"), SetFoundFile("/a", 2, std::nullopt));
    EXPECT_FALSE(SetFoundFile("/a", 1, "/") == SetFoundFile("/b", 1, "/"));

    EXPECT_EQ(SetFoundFile("/a", -1, std::nullopt).description(), "path=/a, size=-1, scope=nil");
}

TEST(SetFoundFileTest, ChangingThePathRecomputesCachedAnswers) {
    SetFoundFile file("/s/a", 1, "/s");
    EXPECT_EQ(file.relativePath(), std::string(kEllipsis) + "/a");
    EXPECT_FALSE(file.isHidden());
    file.setPath("/s/.b");
    EXPECT_EQ(file.relativePath(), std::string(kEllipsis) + "/.b");
    EXPECT_TRUE(file.isHidden());
}

}  // namespace
}  // namespace tavi
