#include <gtest/gtest.h>

#include "model/ManifestSync.h"
#include "model/SQLiteManifest.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// manifest.db cannot be made in a folder that is gone (a restore into a folder that does not
// exist): the sync answers an error without asking the server, never touching the manifest.
TEST(ManifestSyncTest, AManifestThatCannotBeOpenedIsAnError) {
    TemporaryFolder folder;
    std::unique_ptr<SQLiteManifest> manifest = SQLiteManifest::open(folder / "gone/manifest.db");
    ASSERT_EQ(manifest, nullptr);
    // Nothing listens on the discard port: a sync that went on would fail differently.
    KorvelClient client("https://127.0.0.1:9", "ann@example.com", "secret", "machine");
    EXPECT_FALSE(ManifestSync::syncSqliteManifest(client, manifest.get(), false));
    const std::optional<QVRError> error = ManifestSync::sync(client, manifest.get(), false);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "The manifest database cannot be opened.");
}

}  // namespace
}  // namespace tavi
