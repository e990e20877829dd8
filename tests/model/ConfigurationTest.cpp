/*
 * Tests Configuration: typed settings in the settings table of its state database, secrets
 * encrypted under the deployment's configuration key, the sets table with its bounds on rows and
 * value lengths, default sets from a plist, server addresses, the machine id, and when the scan
 * cache asks for a full scan. ConfigurationTest writes a deployment file under a ScopedTaviRoot
 * and opens a configuration in SetUp. Its helpers read raw rows through configDatabase(), so tests
 * can check the stored form and not only what the getters return. Many tests build a second
 * Configuration through Configuration::configuration to see what another run or program reads from
 * the same files. DefaultSetsTest and FullScanTest derive from the fixture; FullScanTest lays out
 * a small tree and three sets. The define before the OpenSSL header keeps its deprecated low-level
 * Blowfish calls usable without warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <set>

#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/DataAdditions.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/StringAdditions.h"
#include "foundation/SystemInformation.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupFilesystem.h"
#include "model/BackupSetFactory.h"
#include "model/ChurnMachine.h"
#include "model/Configuration.h"
#include "model/FilesystemBackupSet.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "model/SpotlightBackupSet.h"
#include "model/UnreadablePaths.h"
#include "runtime/NotificationCenter.h"
#include "support/Eventually.h"
#include "support/FolderOpenFailures.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"
#include "support/TextSearch.h"

namespace tavi {
namespace {

// 48 characters long. Secrets are encrypted under it, and blowfishKnownAnswer takes it whole; the
// test that drops its first character expects the deployment settings to be rejected.
const std::string kConfigurationKey = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
// A service configuration never creates default sets, while kApplicationName does, as
// DefaultSetsTest shows.
constexpr char kServiceName[] = "TaviBackup";
constexpr char kApplicationName[] = "Tavi";

// Writes the key=value deployment file at the default path, as rootedPath resolves it inside the
// test's root. root_admin_number, product_code_name and domain are the values the server-address
// test expects to see in korvelURL and veskURL, and configurationKey lets a test store a damaged
// key.
void writeDeploymentFile(const std::string& configurationKey = kConfigurationKey) {
    writeFile(rootedPath(DeploymentSettings::kDefaultPath),
              "root_admin_number=1234\nproduct_code_name=tavi\ndomain=tavi.test\n"
              "generic_key=" +
                  std::string(56, 'g') + "\nconfiguration_key=" + configurationKey +
                  "\nmanifest_hash_start=" + std::string(40, '0') +
                  "\ndownload_base_url=https://updates.tavi.test/\n"
                  "error_link_format=https://help.tavi.test/%@\n");
}

// What the stored blob must be: Blowfish ECB under the whole key, padded with 1 to 8 bytes that
// each carry the pad count.
Bytes blowfishKnownAnswer(const std::string& key, const Bytes& plain) {
    // BF_set_key takes the key's full byte length, not a fixed size, so all 48 characters of
    // kConfigurationKey enter the schedule.
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(key.data()));
    Bytes padded = plain;
    // Always 1 to 8 bytes, never 0. The 13-byte password below gives 8 - 13 % 8 = 3, so three
    // bytes of value 3 pad it to 16; a 16-byte input gains a full block of eight 8s.
    const uint8_t pad = static_cast<uint8_t>(8 - plain.size() % 8);
    padded.insert(padded.end(), pad, pad);
    Bytes out(padded.size());
    // Each 8-byte block is encrypted on its own with no chaining. That is ECB, so the stored blob
    // must equal this output byte for byte.
    for (size_t i = 0; i < padded.size(); i += 8) {
        BF_ecb_encrypt(&padded[i], &out[i], &schedule, BF_ENCRYPT);
    }
    return out;
}

class ConfigurationTest : public ::testing::Test {
  protected:
    // The path variable is cleared so that DeploymentSettings reads the file written at the
    // default path and not one named by the environment. The deployment file must exist before
    // configuration() runs, because the secret and address calls read it.
    void SetUp() override {
        unsetenv(DeploymentSettings::kPathVariable);
        writeDeploymentFile();
        config_ = Configuration::configuration(kServiceName, std::nullopt);
        ASSERT_TRUE(config_);
    }

    // Undoes the fake /proc, /sys and /etc roots that the machine-id tests install, so later tests
    // read the default sources.
    void TearDown() override { setSystemInformationRoots({}); }

    // The stored value and SQLite's type name for it; "absent" without a row.
    std::pair<std::string, std::string> stored(const std::string& key) {
        // quote() yields the SQL literal, for example '1536' for text or NULL, so tests can tell
        // text from an integer. typeof() yields names such as null, text and blob.
        SQLiteResultSet row = config_->configDatabase().executeQuery(
            "SELECT quote(value), typeof(value) FROM settings WHERE key = ?", {key});
        if (!row.nextRow()) return {"absent", "absent"};
        return {*row.stringForIndex(0), *row.stringForIndex(1)};
    }

    std::vector<std::tuple<int, std::string, std::optional<std::string>>> setRows() {
        std::vector<std::tuple<int, std::string, std::optional<std::string>>> rows;
        // Ordered by rowid, which is insertion order, so a test sees the order in which save()
        // wrote the rows.
        SQLiteResultSet result = config_->configDatabase().executeQuery(
            "SELECT id, name, scope FROM sets ORDER BY rowid");
        while (result.nextRow()) {
            rows.emplace_back(result.intForIndex(0), *result.stringForIndex(1),
                              result.stringForIndex(2));
        }
        return rows;
    }

    // Fills cache.db with what is no database and makes config_ anew; the file's path.
    std::string reopenWithUnreadableScanCache() {
        // The path is taken before config_ is reset, which closes its handles. Only then is the
        // file overwritten with 4096 bytes of 'x', which is no SQLite header, so the new
        // configuration finds cache.db unreadable.
        const std::string cachePath = config_->scanCache()->dbPath();
        config_.reset();
        writeFile(cachePath, std::string(4096, 'x'));
        config_ = Configuration::configuration(kServiceName, std::nullopt);
        return cachePath;
    }

    static std::shared_ptr<BackupSet> folderSet(int32_t ident, const std::string& name,
                                                std::vector<std::string> scopes = {},
                                                bool active = true) {
        return std::make_shared<FilesystemBackupSet>(ident, name, std::move(scopes), active);
    }

    ScopedTaviRoot root_;
    std::unique_ptr<Configuration> config_;
};

// Without a row, every getter returns its default. A row holding NULL splits them: the text getter
// returns nothing instead of "fallback", the bool getter returns false instead of true, and the
// date getter returns nothing, while the int and long long getters still return 15 and -2.
TEST_F(ConfigurationTest, TypedSettingsUseTheirDefaultsOnlyWithoutARow) {
    const char* key = "QVRTestKey";
    const SQLiteDate date{std::chrono::seconds(1700000000)};
    EXPECT_EQ(config_->settingForKey(key), std::nullopt);
    EXPECT_EQ(config_->settingForKey(key, "fallback"), "fallback");
    EXPECT_TRUE(config_->boolSettingForKey(key, true));
    EXPECT_EQ(config_->intSettingForKey(key, 15), 15);
    EXPECT_EQ(config_->longLongSettingForKey(key, -2), -2);
    EXPECT_EQ(config_->dateSettingForKey(key, date), date);

    config_->setSetting(SQLiteValue(), key);
    EXPECT_EQ(stored(key).second, "null");
    EXPECT_EQ(config_->settingForKey(key, "fallback"), std::nullopt);
    EXPECT_FALSE(config_->boolSettingForKey(key, true));
    EXPECT_EQ(config_->intSettingForKey(key, 15), 15);
    EXPECT_EQ(config_->longLongSettingForKey(key, -2), -2);
    EXPECT_EQ(config_->dateSettingForKey(key, date), std::nullopt);
}

// The value column's TEXT affinity keeps numbers as their decimal text; only blobs and NULL keep
// their kind. Every reader copes with both forms.
TEST_F(ConfigurationTest, EveryKindRoundTrips) {
    config_->setSetting(SQLiteValue("ann@example.com"), "text");
    config_->setBoolSetting(true, "bool");
    config_->setIntSetting(std::numeric_limits<int32_t>::min(), "int");
    config_->setLongLongSetting(std::numeric_limits<int64_t>::max(), "long");
    const SQLiteDate date{std::chrono::milliseconds(1700000000500)};
    config_->setDateSetting(date, "date");

    EXPECT_EQ(config_->settingForKey("text"), "ann@example.com");
    EXPECT_TRUE(config_->boolSettingForKey("bool"));
    // The bool is stored as the text 1, so the plain text getter reads "1".
    EXPECT_EQ(config_->settingForKey("bool"), "1");
    EXPECT_EQ(config_->intSettingForKey("int"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(config_->longLongSettingForKey("long"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(config_->dateSettingForKey("date"), date);
    config_->setBoolSetting(false, "bool");
    EXPECT_FALSE(config_->boolSettingForKey("bool", true));

    config_->setUsername("bob@example.com");
    // A configuration made afresh reads the username from the database, so the setter wrote it
    // through and did not only cache it.
    EXPECT_EQ(Configuration::configuration(kServiceName, std::nullopt)->username(),
              "bob@example.com");
}

TEST_F(ConfigurationTest, ThrottleIsCappedAndReadAsCText) {
    // With no row, the reader gives 1048576, the same value as the cap.
    EXPECT_EQ(config_->throttleBitsPerSecond(), 1048576u);
    struct Case {
        SQLiteValue value;
        uint32_t expected;
    };
    // Numbers above 1048576 are capped. The texts follow C's base-0 parsing: "0x100" is hex 256
    // and "010" is octal 8. Text that is no number, and NULL, read as 0.
    const Case cases[] = {
        {SQLiteValue(int64_t{5000000}), 1048576u},
        {SQLiteValue(int64_t{64000}), 64000u},
        {SQLiteValue("0x100"), 256u},
        {SQLiteValue("010"), 8u},
        {SQLiteValue("none"), 0u},
        {SQLiteValue(), 0u},
    };
    for (const Case& c : cases) {
        config_->setSetting(c.value, QVRBandwidthThrottlebpsKey);
        EXPECT_EQ(config_->throttleBitsPerSecond(), c.expected)
            << stored(QVRBandwidthThrottlebpsKey).first;
    }
    config_->setThrottleBitsPerSecond(2000000);
    // The setter caps before storing: 2000000 is written as '1048576', quoted because the column
    // keeps text.
    EXPECT_EQ(stored(QVRBandwidthThrottlebpsKey).first, "'1048576'");
    config_->setThrottleBitsPerSecond(0);
    EXPECT_EQ(config_->throttleBitsPerSecond(), 0u);
}

TEST_F(ConfigurationTest, NeedFullScanReadsEveryStoredForm) {
    // Without a row, a full scan is asked for.
    EXPECT_TRUE(config_->needFullScan());
    config_->setNeedFullScan(false);
    EXPECT_EQ(stored(QVRNeedFullScanKey).first, "'0'");
    EXPECT_FALSE(config_->needFullScan());
    config_->setBoolSetting(true, QVRNeedFullScanKey);
    EXPECT_TRUE(config_->needFullScan());
    config_->setNeedFullScan(true);
    EXPECT_EQ(stored(QVRNeedFullScanKey).first, "'1'");
    // Only the stored form of true counts as true: "2" reads as false, although it is nonzero.
    config_->setSetting(SQLiteValue("2"), QVRNeedFullScanKey);
    EXPECT_FALSE(config_->needFullScan());
}

TEST_F(ConfigurationTest, QuotaAndUpdateOffers) {
    EXPECT_EQ(config_->cachedQuota(), 0);
    config_->setCachedQuota(1536);
    EXPECT_EQ(stored(QVRCachedQuotaKey).first, "'1536'");
    EXPECT_EQ(config_->cachedQuota(), 1536);
    // A negative quota is kept as stored; it is not treated as unset.
    config_->setCachedQuota(-1);
    EXPECT_EQ(config_->cachedQuota(), -1);

    EXPECT_FALSE(config_->offeredToUpdateVersion("1.2.0"));
    config_->setOfferedToUpdateVersion("1.2.0", true);
    EXPECT_TRUE(config_->offeredToUpdateVersion("1.2.0"));
    EXPECT_FALSE(config_->offeredToUpdateVersion("1.3.0"));
    // The offer is stored per version, under the key name followed by the version string, so
    // offering 1.2.0 leaves 1.3.0 unoffered.
    EXPECT_EQ(stored("QVROfferedToInstallVersionKey1.2.0").first, "'1'");
}

TEST_F(ConfigurationTest, SecretsAreStoredEncryptedUnderTheConfigurationKey) {
    // UTF-8 text of 13 bytes: p, ä (2 bytes), sswort, a space and ✓ (3 bytes), so the blob is 16
    // bytes after padding.
    const std::string password = "p\xC3\xA4sswort \xE2\x9C\x93";
    config_->setPassword(password);
    EXPECT_EQ(config_->password(), password);
    EXPECT_EQ(stored(QVRPasswordKey).second, "blob");
    SQLiteResultSet row = config_->configDatabase().executeQuery(
        "SELECT value FROM settings WHERE key = ?", {QVRPasswordKey});
    ASSERT_TRUE(row.nextRow());
    // Reads the raw blob, bypassing password(), and compares it with an independent encryption
    // under the whole configuration key.
    EXPECT_EQ(row.dataForIndex(0),
              blowfishKnownAnswer(kConfigurationKey, Bytes(password.begin(), password.end())));

    Bytes key(56);
    // The cast wraps i * 37 modulo 256, for example 7 * 37 = 259 becomes 3, giving 56 bytes that
    // mostly differ.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37);
    config_->setPrivateEncryptionKey(key);
    EXPECT_EQ(Configuration::configuration(kServiceName, std::nullopt)->privateEncryptionKey(),
              key);
    // Storing the private key does not change how the password is read back.
    EXPECT_EQ(config_->password(), password);
}

TEST_F(ConfigurationTest, MissingSecretsReadAsNothingAndBadBlobsRaise) {
    EXPECT_EQ(config_->password(), std::nullopt);
    EXPECT_EQ(config_->privateEncryptionKey(), std::nullopt);
    // 13 bytes is not a whole number of 8-byte Blowfish blocks, so decryption must raise
    // DecryptError instead of returning bytes.
    config_->setSetting(SQLiteValue(Bytes(13, 0x41)), QVRPasswordKey);
    try {
        config_->password();
        FAIL() << "a 13-byte blob decrypted";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "DecryptError");
    }
}

TEST_F(ConfigurationTest, SecretsRefuseToWorkWithoutAValidConfigurationKey) {
    struct Case {
        const char* damage;
        const char* reason;
    };
    // The cases run in order against one config_: "missing" removes the deployment file, and
    // "short" writes a new file whose key lacks its first character. Each time setPassword must
    // throw the DeploymentSettings error with the given reason text and leave no password row.
    for (const auto& [damage, reason] :
         {Case{"missing", "cannot be read"}, Case{"short", "configuration_key"}}) {
        if (std::string(damage) == "missing") {
            std::filesystem::remove(rootedPath(DeploymentSettings::kDefaultPath));
        } else {
            writeDeploymentFile(kConfigurationKey.substr(1));
        }
        try {
            config_->setPassword("secret");
            FAIL() << damage;
        } catch (const QVRException& e) {
            EXPECT_EQ(e.name(), DeploymentSettings::kErrorName);
            EXPECT_NE(e.reason().find(reason), std::string::npos) << e.reason();
        }
        EXPECT_EQ(stored(QVRPasswordKey).first, "absent") << damage;
    }
}

TEST_F(ConfigurationTest, SavingGivesNewSetsTheNextFreeIdsInTheTableOnly) {
    auto& sets = config_->backupSets();
    // Ids -1 and -5 mark sets not yet in the table. The table's id is chosen at save time and is
    // not the value in memory.
    sets = {folderSet(1, "one"), folderSet(-1, "new a"), folderSet(-5, "new b")};
    ASSERT_TRUE(config_->save());
    using Row = std::tuple<int, std::string, std::optional<std::string>>;
    // The two new sets take 2 and 3, the ids after the highest kept id 1, in the order they appear
    // in the list.
    EXPECT_EQ(setRows(), (std::vector<Row>{{1, "one", std::nullopt},
                                           {2, "new a", std::nullopt},
                                           {3, "new b", std::nullopt}}));
    // The in-memory set keeps -1 after the save; only the row got id 2.
    EXPECT_EQ(sets[1]->ident(), -1);
    ASSERT_TRUE(config_->save());
    // A second save of the same list gives the new set 3 again and does not move to 4, because the
    // rows written last time are replaced rather than added to.
    EXPECT_EQ(std::get<0>(setRows()[2]), 3);

    // "new" is listed before set 1, yet it gets 2, one above the highest kept id 1, and not 4 from
    // the three rows before the save. The table ends with the rows for 1 and 2 only.
    sets = {folderSet(-1, "new"), folderSet(1, "one")};
    ASSERT_TRUE(config_->save());
    EXPECT_EQ(setRows(), (std::vector<Row>{{1, "one", std::nullopt}, {2, "new", std::nullopt}}));
}

TEST_F(ConfigurationTest, SetsReloadWithTheirFirstScopeOnly) {
    // Set 4 has two scopes. The sets table has a single scope column, so only the first scope
    // reaches the row.
    config_->backupSets() = {folderSet(4, "two scopes", {"/srv/a", "/srv/b"}, false),
                             folderSet(7, "no scope", {}, true)};
    ASSERT_TRUE(config_->save());
    auto reloaded = Configuration::configuration(kServiceName, std::nullopt);
    ASSERT_EQ(reloaded->backupSets().size(), 2u);
    const BackupSet& first = *reloaded->backupSets()[0];
    EXPECT_EQ(first.ident(), 4);
    EXPECT_EQ(first.name(), "two scopes");
    EXPECT_EQ(first.searchScopes(), std::vector<std::string>{"/srv/a"});
    EXPECT_FALSE(first.isActive());
    EXPECT_TRUE(reloaded->backupSets()[1]->searchScopes().empty());
    EXPECT_TRUE(reloaded->backupSets()[1]->isActive());
}

TEST_F(ConfigurationTest, RowsWithAQueryLoadAsQuerySetsEvenWhenEmpty) {
    // Rows inserted directly: id 1 has a NULL query, id 2 an empty query, id 3 a real one. A NULL
    // query makes a folder set; any non-NULL query, even '', makes a SpotlightBackupSet.
    config_->configDatabase().executeUpdate(
        "INSERT INTO sets (id, name, query, scope, active) VALUES (1, 'folder', NULL, '/a', 1), "
        "(2, 'empty query', '', NULL, 0), (3, 'query', 'kMDItemFSName = \"*.txt\"', '/b', 1)");
    auto reloaded = Configuration::configuration(kServiceName, std::nullopt);
    const auto& sets = reloaded->backupSets();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(dynamic_cast<SpotlightBackupSet*>(sets[0].get()), nullptr);
    ASSERT_NE(dynamic_cast<SpotlightBackupSet*>(sets[1].get()), nullptr);
    EXPECT_EQ(queryOfBackupSet(*sets[1]), "");
    EXPECT_EQ(queryOfBackupSet(*sets[2]), "kMDItemFSName = \"*.txt\"");

    // The save keeps the distinction: NULL stays NULL and '' stays an empty string, as the quote()
    // literals show.
    ASSERT_TRUE(reloaded->save());
    SQLiteResultSet rows =
        reloaded->configDatabase().executeQuery("SELECT quote(query) FROM sets ORDER BY id");
    std::vector<std::string> queries;
    while (rows.nextRow()) queries.push_back(*rows.stringForIndex(0));
    EXPECT_EQ(queries, (std::vector<std::string>{"NULL", "''", "'kMDItemFSName = \"*.txt\"'"}));
}

// Group tavi may write any number of rows: only the first kMaxBackupSets are read, the rest
// counted as left out. Their log line is written once, again only when they are other rows, and
// a table back within the bound logs nothing.
TEST_F(ConfigurationTest, SetsAreReadUpToTheBoundAndTheRestLoggedOnce) {
    // The log text expected below names 1000 sets, the value of this bound.
    constexpr size_t kBound = Configuration::kMaxBackupSets;
    ConfigurationDatabase& db = config_->configDatabase();
    // Replaces the whole table with ids 1 to rows, generated by a recursive CTE in one statement
    // so that a million rows are cheap to write.
    auto fill = [&db](int64_t rows) {
        db.executeUpdate("DELETE FROM sets");
        db.executeUpdate(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
            "INSERT INTO sets (id, name, query, scope, active) "
            "SELECT i, 'set ' || i, NULL, '/srv', 1 FROM n",
            {SQLiteValue(rows)});
    };
    const std::string leftOut = "Leaving out the backup sets from row ";
    struct Step {
        const char* label;
        std::function<void()> change;
        std::optional<int64_t> loggedFrom;
        size_t leftOut;
    };
    // Each step changes the table, then reloads. At the bound nothing is left out. A million rows
    // log once, from row kBound + 1. The unchanged rows are counted again but not logged. Deleting
    // id kBound + 1 makes the rows past the bound different, so they are logged from kBound + 2.
    // Deleting everything above kBound logs nothing.
    const std::vector<Step> steps{
        {"at the bound", [&] { fill(kBound); }, std::nullopt, 0},
        {"a million rows", [&] { fill(1000000); }, kBound + 1, 1000000 - kBound},
        {"the same rows again", [] {}, std::nullopt, 1000000 - kBound},
        {"other rows past the bound",
         [&] { db.executeUpdate("DELETE FROM sets WHERE id = ?", {SQLiteValue(int64_t{kBound + 1})}); },
         kBound + 2, 1000000 - kBound - 1},
        {"back within the bound",
         [&] { db.executeUpdate("DELETE FROM sets WHERE id > ?", {SQLiteValue(int64_t{kBound})}); },
         std::nullopt, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        // A fresh folder per step, so the log read afterwards holds only what this step wrote.
        TemporaryFolder logs;
        std::unique_ptr<Configuration> reloaded;
        {
            // Stderr is captured only while the configurations are made, so the log shows whether
            // the line came from the first load or from the three loads after it.
            StderrCapture log(logs / "log");
            reloaded = Configuration::configuration(kServiceName, std::nullopt);
            // Loaded again, as every call does: the line is still written once.
            for (int load = 0; load < 3; ++load) {
                Configuration::configuration(kServiceName, std::nullopt)->logSetsLeftOut();
            }
        }
        const std::string log = readFile(logs / "log");
        EXPECT_EQ(reloaded->setsLeftOut().count, step.leftOut);
        ASSERT_EQ(reloaded->backupSets().size(), kBound);
        // The sets read are ids 1 to kBound, the first rows of the table; the rest are only
        // counted.
        EXPECT_EQ(reloaded->backupSets().back()->ident(), static_cast<int32_t>(kBound));
        EXPECT_EQ(occurrences(log, leftOut), step.loggedFrom ? 1u : 0u) << log;
        if (step.loggedFrom) {
            EXPECT_EQ(occurrences(log, leftOut + std::to_string(*step.loggedFrom) +
                                           " on: state.db holds more than the 1000 sets"),
                      1u)
                << log;
        }
    }
}

// A save replaces only the rows the sets were read from: the rows left out stay as they are, a
// removed set's row goes, and a new set takes an id above every row, the same at each save.
TEST_F(ConfigurationTest, SavingKeepsTheRowsThatWereLeftOut) {
    ConfigurationDatabase& db = config_->configDatabase();
    // 1003 rows, so ids 1001 to 1003 lie past the 1000 that are read.
    db.executeUpdate(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1003) "
        "INSERT INTO sets (id, name, query, scope, active) SELECT i, 'set ' || i, NULL, '/srv', 1 "
        "FROM n");
    auto rows = [&db] {
        std::vector<std::pair<int64_t, std::string>> found;
        SQLiteResultSet all = db.executeQuery("SELECT id, name FROM sets ORDER BY id");
        while (all.nextRow()) found.emplace_back(all.longLongForIndex(0), *all.stringForIndex(1));
        return found;
    };
    const auto stored = rows();
    auto reloaded = Configuration::configuration(kServiceName, std::nullopt);
    ASSERT_EQ(reloaded->backupSets().size(), Configuration::kMaxBackupSets);
    EXPECT_EQ(reloaded->setsLeftOut().summary(),
              "3 backup sets were left out: state.db holds 3 more than the 1000 sets that are "
              "read");
    ASSERT_TRUE(reloaded->save());
    // Saving the sets read unchanged leaves all 1003 rows exactly as they were, the three rows
    // left out included.
    EXPECT_EQ(rows(), stored);

    auto& sets = reloaded->backupSets();
    sets.erase(sets.begin() + 4);  // set 5
    sets.push_back(
        std::make_shared<FilesystemBackupSet>(-1, "new", std::vector<std::string>{"/srv"}, true));
    auto expected = stored;
    expected.erase(expected.begin() + 4);
    // The new set takes 1004, above the highest row in the table (1003, a row left out), not 1001
    // after the highest set read.
    expected.emplace_back(1004, "new");
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        ASSERT_TRUE(reloaded->save());
        EXPECT_EQ(rows(), expected);
    }
}

// The sets that are kept are never more than are read: saving one more is refused with the
// reason, writing nothing.
TEST_F(ConfigurationTest, SavingMoreSetsThanTheBoundIsRefused) {
    // 1001 entries, each the same shared set, one past the bound. The count alone triggers the
    // refusal.
    config_->backupSets().assign(
        Configuration::kMaxBackupSets + 1,
        std::make_shared<FilesystemBackupSet>(-1, "many", std::vector<std::string>{"/srv"}, true));
    try {
        config_->save();
        ADD_FAILURE() << "more sets than the bound were saved";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "TooManySets");
        EXPECT_EQ(e.reason(), "there are 1001 backup sets, more than the 1000 Tavi keeps");
    }
    // A configuration read afresh finds no sets, so the refused save wrote no rows at all.
    EXPECT_TRUE(Configuration::configuration(kServiceName, std::nullopt)->backupSets().empty());
}

// A query up to the length limit is saved; one byte longer is refused with the reason, and
// nothing is written, neither the sets nor the selection.
TEST_F(ConfigurationTest, AQueryIsSavedUpToTheLengthLimitAndRefusedPastIt) {
    const size_t limit = SpotlightBackupSet::kMaxQueryLength;
    const std::string atLimit(limit, 'q');
    // A query of exactly kMaxQueryLength bytes must save and reload whole.
    config_->backupSets() = {std::make_shared<SpotlightBackupSet>(
        1, "words", std::vector<std::string>{}, atLimit, true)};
    ASSERT_TRUE(config_->save());
    EXPECT_EQ(queryOfBackupSet(
                  *Configuration::configuration(kServiceName, std::nullopt)->backupSets()[0]),
              atLimit);

    // A selection change made before the refused save. After the reload its node state is 0 again,
    // so the refusal also dropped the selection and not only the sets.
    config_->backupFilesystem().setNodeAtPath("/srv/new", 1);
    config_->backupSets() = {std::make_shared<SpotlightBackupSet>(
        1, "words", std::vector<std::string>{}, atLimit + "q", true)};
    try {
        config_->save();
        ADD_FAILURE() << "a query past the limit was saved";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "QueryTooLong");
        EXPECT_EQ(e.reason(), "the query of the set \"words\" cannot be saved: it is " +
                                  std::to_string(limit + 1) + " bytes long, more than the " +
                                  std::to_string(limit) + " bytes a query may hold");
    }
    auto reloaded = Configuration::configuration(kServiceName, std::nullopt);
    EXPECT_EQ(queryOfBackupSet(*reloaded->backupSets()[0]), atLimit);
    EXPECT_EQ(reloaded->backupFilesystem().stateOfNodeAtPath("/srv/new"), 0);
}

// While it lives, every SQLite connection opened in the process refuses to hold a value longer
// than `bytes`: a reader that loads such a value whole, through substr() too, fails with "string
// or blob too big". Connections opened before keep their limit.
class ValueLengthLimit {
  public:
    // bytes_ is static because the auto-extension callback receives no pointer to this object.
    // Each connection opened afterwards reads the value stored here.
    explicit ValueLengthLimit(int bytes) {
        bytes_ = bytes;
        // sqlite3_auto_extension runs apply on every connection opened in the process from now on.
        // It takes a function of type void(*)(), hence the cast.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&apply));
    }
    // Unregisters apply. Connections already opened keep the limit they were given.
    ~ValueLengthLimit() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&apply)); }
    // Copying would let two objects cancel the same registration, so copies are refused.
    ValueLengthLimit(const ValueLengthLimit&) = delete;
    ValueLengthLimit& operator=(const ValueLengthLimit&) = delete;

  private:
    static int apply(sqlite3* db, const char**, const sqlite3_api_routines*) {
        // SQLITE_LIMIT_LENGTH bounds the length of any string or blob that the connection will
        // hold.
        sqlite3_limit(db, SQLITE_LIMIT_LENGTH, bytes_);
        return SQLITE_OK;
    }
    static inline int bytes_ = 0;
};

// Each text value of a set, stored up to its bound, one byte past it and far past it (as text
// and as a blob), is read under a connection that cannot load the longest whole: a value within
// its bound loads as stored; a longer query loads its start only, with its whole length; a set
// with a longer name or scope is left out, with the reason.
TEST_F(ConfigurationTest, ASetValuePastItsBoundIsNeverReadWhole) {
    // 2 MiB, twice the 1 MiB limit that the reloading connection gets, so a value this long can
    // never be loaded whole.
    constexpr size_t kFar = 2 * 1024 * 1024;
    constexpr int kConnectionLimit = 1024 * 1024;
    struct Case {
        const char* column;
        size_t limit;
        size_t length;
        bool blob;
    };
    std::vector<Case> cases;
    // Four cases per column: exactly its bound, one byte past it, 2 MiB as text, and 2 MiB as a
    // blob. That makes twelve cases in all.
    for (const auto& [column, limit] : {std::pair{"name", Configuration::kMaxSetNameLength},
                                        std::pair{"scope", Configuration::kMaxSetScopeLength},
                                        std::pair{"query", SpotlightBackupSet::kMaxQueryLength}}) {
        for (const auto& [length, blob] : {std::pair{limit, false}, std::pair{limit + 1, false},
                                           std::pair{kFar, false}, std::pair{kFar, true}}) {
            cases.push_back({column, limit, length, blob});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " of " + std::to_string(c.length) +
                     (c.blob ? " bytes, a blob" : " bytes"));
        const std::string stored(c.length, 'v');
        ConfigurationDatabase& db = config_->configDatabase();
        db.executeUpdate("DELETE FROM sets");
        db.executeUpdate(
            "INSERT INTO sets (id, name, query, scope, active) VALUES (1, 'folder', NULL, '/a', "
            "1), (2, 'words', 'kMDItemFSName = \"*.txt\"', '/b', 1)");
        // The column name is spliced into the SQL text because a column cannot be a bound
        // parameter. This goes through config_'s connection, opened in SetUp before any limit, so
        // it can write 2 MiB.
        db.executeUpdate(
            std::string("UPDATE sets SET ") + c.column + " = ? WHERE id = 2",
            {c.blob ? SQLiteValue(Bytes(stored.begin(), stored.end())) : SQLiteValue(stored)});

        std::unique_ptr<Configuration> reloaded;
        {
            // The limit lives only around the reload, so only the connection opened by this
            // configuration() call is limited, and the next case's writes are not.
            const ValueLengthLimit limit(kConnectionLimit);
            reloaded = Configuration::configuration(kServiceName, std::nullopt);
            ASSERT_TRUE(reloaded);
        }
        const auto& sets = reloaded->backupSets();
        const bool queryColumn = std::string(c.column) == "query";
        // A name or scope past its bound drops set 2 and leaves set 1. The reason gives the full
        // stored length, for example 2097152 bytes, which the reader learns without loading the
        // value.
        if (c.length > c.limit && !queryColumn) {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0]->ident(), 1);
            EXPECT_EQ(reloaded->setsLeftOut().reasons,
                      std::vector<std::string>{"Leaving out backup set 2: its " +
                                               std::string(c.column) + " is " +
                                               std::to_string(c.length) +
                                               " bytes long, more than the " +
                                               std::to_string(c.limit) + " bytes it may hold"});
            EXPECT_EQ(reloaded->setsLeftOut().summary(),
                      "1 backup set was left out: 1 set has a name or scope longer than a set "
                      "may hold");
            continue;
        }
        EXPECT_EQ(reloaded->setsLeftOut().count, 0u);
        ASSERT_EQ(sets.size(), 2u);
        const auto& set = dynamic_cast<const SpotlightBackupSet&>(*sets[1]);
        if (queryColumn) {
            // A query keeps at most limit + 1 bytes, just enough to know that it is too long. A 2
            // MiB query keeps limit + 1 bytes while queryLength() still reports 2097152, and a
            // query at the bound keeps all of its limit bytes.
            EXPECT_EQ(set.query(), stored.substr(0, std::min(c.length, c.limit + 1)));
            EXPECT_EQ(set.queryLength(), c.length);
        } else {
            // For a name or scope within its bound, the whole stored value comes back.
            EXPECT_EQ(c.column == std::string("name") ? set.name() : set.searchScopes().at(0),
                      stored);
        }
    }
}

// A stored query past the bound, read in part, is refused as a whole one is: its query does not
// run (the log says how long the stored text is) and finds nothing; a copy refuses it too; saving
// the sets is refused with its length and leaves the stored text whole.
TEST_F(ConfigurationTest, AnOverlongStoredQueryIsRefusedAsAWholeOneIs) {
    // 1 MiB of spaces stored directly, far past kMaxQueryLength, so the set loads with only the
    // start of its query.
    constexpr size_t kLength = 1024 * 1024;
    const std::string problem = "it is " + std::to_string(kLength) + " bytes long, more than the " +
                                std::to_string(SpotlightBackupSet::kMaxQueryLength) +
                                " bytes a query may hold";
    config_->configDatabase().executeUpdate(
        "INSERT INTO sets (id, name, query, scope, active) VALUES (3, 'words', ?, NULL, 1)",
        {SQLiteValue(std::string(kLength, ' '))});
    auto reloaded = Configuration::configuration(kServiceName, std::nullopt);
    ASSERT_EQ(reloaded->backupSets().size(), 1u);
    auto& set = dynamic_cast<SpotlightBackupSet&>(*reloaded->backupSets()[0]);

    TemporaryFolder logs;
    {
        StderrCapture log(logs / "log");
        // Stderr is captured so the refusal's log line can be checked. The line quotes the full
        // stored length, not the length of the part that was read.
        set.startQuery();
    }
    EXPECT_NE(readFile(logs / "log").find("Query for set words cannot run: " + problem),
              std::string::npos)
        << readFile(logs / "log");
    EXPECT_FALSE(set.isGathering());
    EXPECT_TRUE(set.foundSnapshot().files.empty());
    // A copy carries the full stored length, so it is refused in the same way rather than running
    // the part it holds.
    EXPECT_EQ(dynamic_cast<SpotlightBackupSet&>(*set.copy()).queryLength(), kLength);

    try {
        reloaded->save();
        ADD_FAILURE() << "an overlong query was saved";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "QueryTooLong");
        EXPECT_EQ(e.reason(), "the query of the set \"words\" cannot be saved: " + problem);
    }
    // The stored query is still 1 MiB long; the refused save neither truncated it nor replaced it
    // with the part that was read.
    EXPECT_EQ(config_->configDatabase().executeScalar("SELECT length(query) FROM sets"),
              static_cast<int32_t>(kLength));
}

TEST(BackupSetFactoryTest, InformationDictionaryChoosesTheKindOfSet) {
    // An empty Query builds a folder set, not a query set. Without an Ident the set's id is 0.
    const auto folder = backupSetWithInfo(
        {{"Name", "Docs"}, {"Query", ""}, {"IsActive", true}, {"Scopes", List{"/d", "/e"}}});
    EXPECT_EQ(queryOfBackupSet(*folder), std::nullopt);
    EXPECT_EQ(folder->ident(), 0);
    EXPECT_EQ(folder->name(), "Docs");
    EXPECT_TRUE(folder->isActive());
    EXPECT_EQ(folder->searchScopes(), (std::vector<std::string>{"/d", "/e"}));

    // Without IsActive the set is inactive.
    const auto query = backupSetWithInfo({{"Name", "Q"}, {"Query", "x"}, {"Ident", 9}});
    EXPECT_EQ(queryOfBackupSet(*query), "x");
    EXPECT_EQ(query->ident(), 9);
    EXPECT_FALSE(query->isActive());
}

class DefaultSetsTest : public ConfigurationTest {
  protected:
    // Replaces the base SetUp, so config_ stays empty until a test creates it with a resource path
    // of its choosing.
    void SetUp() override { writeDeploymentFile(); }

    std::string resource(const std::string& entries) {
        // Written inside root_, which the fixture removes with the test.
        const std::string path = root_ / "BackupSets.plist";
        writeFile(path, "<plist version=\"1.0\"><array>" + entries + "</array></plist>");
        return path;
    }
};

TEST_F(DefaultSetsTest, OnlyApplicationsCreateTheDefaultSets) {
    const std::string path = resource(
        "<dict><key>Ident</key><integer>1</integer><key>Name</key><string>Documents</string>"
        "<key>IsActive</key><true/><key>Scopes</key><array><string>/home/a/Documents</string>"
        "</array></dict>"
        "<dict><key>Ident</key><integer>2</integer><key>Name</key><string>iCal</string>"
        "<key>Scopes</key><array><string>/elsewhere</string></array></dict>");

    // A service configuration given the resource creates neither sets nor rows.
    config_ = Configuration::configuration(kServiceName, path);
    EXPECT_TRUE(config_->backupSets().empty());
    EXPECT_TRUE(setRows().empty());

    config_ = Configuration::configuration(kApplicationName, path);
    ASSERT_EQ(config_->backupSets().size(), 2u);
    using Row = std::tuple<int, std::string, std::optional<std::string>>;
    const std::string calendars = std::string(getenv("HOME")) + "/Library/Calendars";
    // Each default set is saved with its first scope. The iCal row holds $HOME/Library/Calendars
    // rather than /elsewhere from the plist, and HOME must be set for the expectation to be built.
    EXPECT_EQ(setRows(),
              (std::vector<Row>{{1, "Documents", "/home/a/Documents"}, {2, "iCal", calendars}}));
    EXPECT_TRUE(config_->backupSets()[0]->isActive());
    // The iCal entry has no IsActive key, so it loads inactive.
    EXPECT_FALSE(config_->backupSets()[1]->isActive());

    // Sets exist now: a second application start leaves them alone.
    config_->backupSets().pop_back();
    ASSERT_TRUE(config_->save());
    config_ = Configuration::configuration(kApplicationName, path);
    EXPECT_EQ(config_->backupSets().size(), 1u);
}

TEST_F(DefaultSetsTest, ApplicationWithoutUsableResourceSavesAnEmptyList) {
    // Neither a missing path nor a plist whose array holds no dictionaries stops an application
    // configuration from being made; it just has no sets.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(),
          std::optional<std::string>(resource("<string>x</string>"))}) {
        config_ = Configuration::configuration(kApplicationName, path);
        ASSERT_TRUE(config_);
        EXPECT_TRUE(config_->backupSets().empty());
    }
}

// The tree's share/tavi, installed where a package puts it, so the test does not depend on where
// the build folder lies.
TEST_F(DefaultSetsTest, ShippedResourceIsFoundAndReadable) {
    // Located relative to the test data folder, three levels up from it.
    const std::filesystem::path shipped =
        std::filesystem::path(TAVI_TEST_DATA_DIR) / "../../../share/tavi/BackupSets.plist";
    writeFile(root_ / "usr/share/tavi/BackupSets.plist", readFile(shipped));
    const std::optional<std::string> path = pathForResource("BackupSets", "plist");
    // pathForResource finds the copy under root_/usr/share/tavi, so the lookup resolves inside the
    // test's root.
    ASSERT_EQ(path, root_ / "usr/share/tavi/BackupSets.plist");
    config_ = Configuration::configuration(kApplicationName, path);
    ASSERT_GE(config_->backupSets().size(), 3u);
    EXPECT_EQ(config_->backupSets()[0]->name(), "Documents");
    EXPECT_EQ(config_->backupSets()[0]->ident(), 1);
}

TEST_F(ConfigurationTest, ServerAddressesWithAndWithoutSite) {
    EXPECT_EQ(config_->korvelURL(), "https://r1234.tavi.data.tavi.test:443/");
    EXPECT_EQ(config_->veskURL(), "https://r1234.tavi.client.tavi.test:443/");
    EXPECT_EQ(config_->rootAdminId(), "1234");
    EXPECT_EQ(config_->codeName(), "tavi");

    ASSERT_TRUE(config_->setSite("eu-west-2"));
    EXPECT_EQ(config_->site(), "eu-west-2");
    // The site goes between data and the domain.
    EXPECT_EQ(config_->korvelURL(), "https://r1234.tavi.data.eu-west-2.tavi.test:443/");
    EXPECT_EQ(config_->veskURL(), "https://r1234.tavi.client.eu-west-2.tavi.test:443/");

    // Each refused value contains a character or shape that could change the host name, or is
    // empty. A refusal returns false and keeps the previous site.
    for (const char* refused : {"a/b", "x@y", "", "-a", "evil.example", "a b", "a:1"}) {
        EXPECT_FALSE(config_->setSite(refused)) << refused;
        EXPECT_EQ(config_->site(), "eu-west-2") << refused;
    }
    // Clearing the site restores the addresses without a site.
    ASSERT_TRUE(config_->setSite(std::nullopt));
    EXPECT_EQ(config_->korvelURL(), "https://r1234.tavi.data.tavi.test:443/");
}

TEST_F(ConfigurationTest, InvalidStoredSiteNeverReachesAHostName) {
    // Written past setSite; site() checks the stored value on every read, so it reads as no site
    // and the host name keeps its plain form.
    config_->setSetting(SQLiteValue("evil.example/x?"), QVRSiteNameKey);
    EXPECT_EQ(config_->site(), std::nullopt);
    EXPECT_EQ(config_->korvelURL(), "https://r1234.tavi.data.tavi.test:443/");
}

TEST_F(ConfigurationTest, AddressesNeedTheDeploymentSettings) {
    // Addresses are built from the deployment settings on every call, so removing the file makes
    // them throw even though config_ already exists.
    std::filesystem::remove(rootedPath(DeploymentSettings::kDefaultPath));
    EXPECT_THROW(config_->korvelURL(), QVRException);
    EXPECT_THROW(config_->rootAdminId(), QVRException);
}

std::string sysinfoFixture(const char* name) {
    // Fixture folders with fake /proc, /sys and /etc contents, found relative to the test data
    // folder.
    return std::string(TAVI_TEST_DATA_DIR) + "/../../foundation/data/sysinfo/" + name;
}

TEST_F(ConfigurationTest, MachineIdComesFromTheFirstAvailableSourceAndThenStays) {
    std::array<char, 256> host{};
    // size() - 1 keeps the last byte of the zeroed array as a terminator, even if the name is cut
    // off.
    ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
    const Bytes laptopMac = {0x3c, 0xa9, 0xf4, 0x0a, 0x0b, 0x0c};
    struct Case {
        const char* fixture;
        std::string expected;
    };
    // Each fixture offers fewer sources than the one before: "machine" has a machine id, "laptop"
    // only a network address, and "bare" neither, so the host name is hashed.
    const Case cases[] = {
        {"machine", shaHashUTF8("5f0c8a1e2b7d4c39a6e1f2d3c4b5a697")},
        {"laptop", hexShaDigest(laptopMac)},
        {"bare", shaHashUTF8(host.data())},
    };
    for (const Case& c : cases) {
        const std::string folder = sysinfoFixture(c.fixture);
        setSystemInformationRoots({folder + "/proc", folder + "/sys", folder + "/etc", folder});
        // Storing NULL clears the id, so each case makes it afresh from the current fixture. The
        // id is then stored, and a new configuration reads the same one.
        config_->setSetting(SQLiteValue(), QVRMachineIdKey);
        EXPECT_EQ(config_->machineId(), c.expected) << c.fixture;
        EXPECT_EQ(*config_->settingForKey(QVRMachineIdKey), c.expected);
        EXPECT_EQ(Configuration::configuration(kServiceName, std::nullopt)->machineId(),
                  c.expected);
    }
    // Once stored, the id no longer follows the machine's facts.
    const std::string folder = sysinfoFixture("machine");
    setSystemInformationRoots({folder + "/proc", folder + "/sys", folder + "/etc", folder});
    // The id stored last came from the "bare" case, the host name's hash. Switching to the
    // "machine" fixture does not change it, while machineSIDHash follows the current fixture.
    EXPECT_EQ(config_->machineId(), shaHashUTF8(host.data()));
    EXPECT_EQ(config_->machineSIDHash(), shaHashUTF8("5f0c8a1e2b7d4c39a6e1f2d3c4b5a697"));
    EXPECT_EQ(config_->machineName(), std::string(host.data()));
}

TEST_F(ConfigurationTest, ProgramsCreatingTheMachineIdTogetherAgree) {
    const std::string folder = sysinfoFixture("bare");
    setSystemInformationRoots({folder + "/proc", folder + "/sys", folder + "/etc", folder});
    config_->setSetting(SQLiteValue("already-stored"), QVRMachineIdKey);
    // A second configuration reads the id that config_ stored and does not make its own.
    auto other = Configuration::configuration(kServiceName, std::nullopt);
    EXPECT_EQ(other->machineId(), "already-stored");
    // A NULL left behind is replaced rather than answered.
    config_->setSetting(SQLiteValue(), QVRMachineIdKey);
    // The id made here is stored where config_ reads it, so both give the same 40-character value.
    const std::string created = other->machineId();
    EXPECT_EQ(created.size(), 40u);
    EXPECT_EQ(config_->machineId(), created);
}

TEST_F(ConfigurationTest, RecreatedScanCacheAsksForAFullScan) {
    // Set to false first, so a true reading below can only come from the recreated cache.
    config_->setNeedFullScan(false);
    reopenWithUnreadableScanCache();
    ASSERT_TRUE(config_);
    EXPECT_TRUE(config_->needFullScan());
    // The recreated cache is empty.
    EXPECT_EQ(config_->scanCache()->countFiles(), 0);
}

// A configuration that shares the open of a recreated cache.db (another one holds it) does not
// ask for a second full scan after the first one's scan has run.
TEST_F(ConfigurationTest, HeldDatabasesAreSharedAndARecreationAsksForOneScan) {
    reopenWithUnreadableScanCache();
    ASSERT_TRUE(config_);
    // The held pointers keep both databases open after config_ is destroyed, and the next
    // configuration reuses them.
    const Configuration::DatabaseHold held = config_->holdDatabases();
    ASSERT_NE(held.scanCache, nullptr);
    ASSERT_NE(held.manifest, nullptr);
    EXPECT_TRUE(config_->needFullScan());
    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache());
    config_.reset();

    auto run = Configuration::configuration(kServiceName, std::nullopt);
    ASSERT_TRUE(run);
    // The same objects, compared by address, so no second open of cache.db took place and no
    // second recreation.
    EXPECT_EQ(run->scanCache(), held.scanCache.get());
    EXPECT_EQ(run->sqliteManifest(), held.manifest.get());
    EXPECT_FALSE(run->needFullScan());
}

// cache.db's integrity check reads the whole file: a configuration made for its settings (the
// bandwidth of each batch, the schedule) must not open it. A scan that is the first to open a
// recreated cache still ends with the flag cleared.
TEST_F(ConfigurationTest, TheScanCacheIsOpenedOnlyWhenNeeded) {
    const std::string cachePath = reopenWithUnreadableScanCache();
    ASSERT_TRUE(config_);
    // Neither call may open cache.db. The file still holding its 4096 bytes of 'x' shows it was
    // not opened or recreated.
    config_->throttleBitsPerSecond();
    config_->machineId();
    EXPECT_EQ(readFile(cachePath), std::string(4096, 'x')) << "opened for settings";
    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache());
    EXPECT_FALSE(config_->needFullScan());
}

// A sound cache.db that no full scan filled to its end (one made afresh, or left by a scan that
// was cut off) lacks files still on the disk: opening it asks for a full scan until one ends.
TEST_F(ConfigurationTest, ACatalogueThatNoFullScanFilledAsksForOne) {
    // Destroys the old configuration before making the next one, so each reopen starts from the
    // files.
    auto reopened = [this] {
        config_.reset();
        config_ = Configuration::configuration(kServiceName, std::nullopt);
        return config_ != nullptr;
    };
    ASSERT_NE(config_->scanCache(), nullptr);
    config_->setNeedFullScan(false);
    ASSERT_TRUE(reopened());
    EXPECT_TRUE(config_->needFullScan()) << "made afresh, never scanned";

    // A scan that sees the global cancel flag stops and answers false. The flag is cleared again
    // at once so later scans run.
    globalBackupCancelled = true;
    EXPECT_FALSE(config_->performFullScanAndSaveToScanCache());
    globalBackupCancelled = false;
    // The flag is cleared by hand. Only a completed full scan makes a reopen stop asking.
    config_->setNeedFullScan(false);
    ASSERT_TRUE(reopened());
    EXPECT_TRUE(config_->needFullScan()) << "its scan was cut off";

    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache());
    ASSERT_TRUE(reopened());
    EXPECT_FALSE(config_->needFullScan()) << "filled by a scan that ended";
}

// The service holds cache.db from its start. Removed meanwhile (with its log files) or replaced
// by another copy, even one that a full scan once filled, the file at the path is not the one
// whose catalogue the service kept: the next run's configuration asks for a full scan.
TEST_F(ConfigurationTest, ACatalogueRemovedOrReplacedWhileHeldAsksForAFullScan) {
    const std::string path = config_->scanCache()->dbPath();
    const std::string copy = root_ / "copy.db";
    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache());
    {
        // VACUUM INTO writes a copy of the filled cache, through a connection that closes at the
        // end of the scope.
        SQLiteDatabase earlier;
        earlier.open(path);
        earlier.executeUpdate("VACUUM INTO '" + copy + "'");
    }
    for (const bool putACopyInPlace : {false, true}) {
        SCOPED_TRACE(putACopyInPlace ? "replaced by a filled copy" : "removed");
        // Holds this configuration's databases so that cache.db stays open while its files are
        // removed, as a running service would hold it.
        const Configuration::DatabaseHold held = config_->holdDatabases();
        ASSERT_NE(held.scanCache, nullptr);
        EXPECT_FALSE(config_->needFullScan());
        // The -wal and -shm files are removed too, so nothing of the held database remains at the
        // path.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        if (putACopyInPlace) std::filesystem::copy_file(copy, path);
        auto run = Configuration::configuration(kServiceName, std::nullopt);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->needFullScan());
        // A different scan cache object, so the new run did not reuse the held one whose file is
        // gone.
        EXPECT_NE(run->scanCache(), held.scanCache.get());
        EXPECT_TRUE(run->performFullScanAndSaveToScanCache());
        EXPECT_FALSE(run->needFullScan());
        // The next pass holds the databases of this run, which were just filled by its own scan.
        config_ = std::move(run);
    }
}

TEST_F(ConfigurationTest, UnreadableStateDatabaseGivesNoConfiguration) {
    const std::string statePath = config_->configDatabase().path();
    config_.reset();
    // The state database is overwritten with bytes that are not SQLite after config_ has closed
    // it, and configuration() then answers nullptr.
    writeFile(statePath, std::string(4096, 'x'));
    EXPECT_EQ(Configuration::configuration(kServiceName, std::nullopt), nullptr);
}

class FullScanTest : public ConfigurationTest {
  protected:
    void SetUp() override {
        ConfigurationTest::SetUp();
        // Three files under data/tree, selected through the backup filesystem, plus folders for
        // the three sets.
        tree_ = root_ / "data/tree";
        for (const char* file : {"a", "b", "sub/c"}) writeFile(tree_ + "/" + file, "x");
        for (const char* file : {"set/d", "set/e", "inactive/f", "query/g.q", "query/h.txt"}) {
            writeFile(root_ / "data/" + file, "yy");
        }
        config_->backupFilesystem().setNodeAtPath(tree_, 1);
        // The active folder set reaches 2 files. The inactive set's file is not counted. The query
        // set's query matches only g.q of its two files.
        config_->backupSets() = {folderSet(1, "active", {root_ / "data/set"}, true),
                                 folderSet(2, "inactive", {root_ / "data/inactive"}, false),
                                 std::make_shared<SpotlightBackupSet>(
                                     3, "query", std::vector<std::string>{root_ / "data/query"},
                                     "kMDItemFSName == \"*.q\"", true)};
        ASSERT_TRUE(config_->save());
        config_->setNeedFullScan(true);
        // Left over from an earlier scan: the full scan starts from an empty cache.
        ASSERT_TRUE(config_->scanCache()->addFoundFileFromChurn(root_ / "gone", 1, nullptr));
    }

    void TearDown() override {
        // Clears the cancel flag even when a test failed before resetting it, so it cannot stop
        // scans in later tests.
        globalBackupCancelled = false;
        ConfigurationTest::TearDown();
    }

    std::string tree_;
};

// The names of this process's threads.
std::multiset<std::string> threadNames() {
    std::multiset<std::string> names;
    // Reads the comm file of each thread under /proc/self/task, which gives the thread's name on
    // Linux.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.insert(name);
    }
    return names;
}

TEST_F(FullScanTest, CompleteScanFillsTheCacheAndClearsTheFlag) {
    ASSERT_TRUE(config_->performFullScanAndSaveToScanCache());
    // The tree's 3 files, the active folder set's 2 and the query set's match.
    EXPECT_EQ(config_->scanCache()->countFiles(), 6);
    EXPECT_FALSE(config_->needFullScan());
    // The query set's query ended with the scan, and with it the query host's thread, which
    // ends on its own once it serves no query.
    EXPECT_TRUE(eventually([] { return threadNames().count("mdquery") == 0u; }));
}

TEST_F(FullScanTest, CancelledScanAnswersNoAndKeepsTheFlag) {
    globalBackupCancelled = true;
    EXPECT_FALSE(config_->performFullScanAndSaveToScanCache());
    EXPECT_TRUE(config_->needFullScan());
    // The cancelled scan also stopped the active set's churn.
    EXPECT_FALSE(config_->backupSets()[0]->churning());
}

// The service's updater reports lost events through the flag while a scan may be running; the
// scan must not clear that report when it ends.
TEST_F(FullScanTest, EventsLostDuringTheScanStillAskForTheNextOne) {
    // A second configuration on the same database, in the place of the service's updater. On
    // ChurnStartedNotification it sets the flag while the scan runs.
    auto updater = Configuration::configuration(kServiceName, std::nullopt);
    const uint64_t token = NotificationCenter::defaultCenter().addObserver(
        ChurnStartedNotification, nullptr,
        [&](const Notification&) { updater->setNeedFullScan(true); });
    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache());
    // The observer is removed before the check so it cannot fire in later tests.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(config_->needFullScan());
}

// The cache was emptied: whatever the flag said before, the next backup must scan again.
TEST_F(FullScanTest, CancelledScanSetsAClearedFlag) {
    config_->setNeedFullScan(false);
    globalBackupCancelled = true;
    EXPECT_FALSE(config_->performFullScanAndSaveToScanCache());
    EXPECT_TRUE(config_->needFullScan());
}

// A folder the scan cannot list (an I/O error, descriptors used up) leaves the scan incomplete:
// no mark, so no run records a deletion from the catalogue, and the flag kept for the next run,
// whose scan completes once the folder can be listed.
TEST_F(FullScanTest, AFolderThatCannotBeListedLeavesTheScanIncompleteAndNamed) {
    const std::pair<int, std::string> cases[] = {{EIO, "Input/output error"},
                                                 {EMFILE, "Too many open files"}};
    for (const auto& [error, reason] : cases) {
        SCOPED_TRACE(reason);
        // Makes opening tree_/sub fail with the given errno while the object lives. It ends with
        // each pass, so the last scan can list the folder.
        FolderOpenFailures failures;
        failures.fail(tree_ + "/sub", error);
        UnreadablePaths unreadable;
        EXPECT_FALSE(config_->performFullScanAndSaveToScanCache(&unreadable));
        // The message names the folder and the reason text for the errno.
        EXPECT_EQ(unreadable.message(), "Could not read " + tree_ + "/sub: " + reason);
        EXPECT_TRUE(config_->needFullScan());
        // No full-scan mark on the cache, so no run treats it as complete.
        EXPECT_FALSE(config_->scanCache()->filledByFullScan());
    }
    UnreadablePaths unreadable;
    EXPECT_TRUE(config_->performFullScanAndSaveToScanCache(&unreadable));
    EXPECT_TRUE(unreadable.empty()) << unreadable.message();
    EXPECT_TRUE(config_->scanCache()->filledByFullScan());
    // Once the folder can be listed, the scan completes with all 6 files.
    EXPECT_EQ(config_->scanCache()->countFiles(), 6);
    EXPECT_FALSE(config_->needFullScan());
}

TEST_F(FullScanTest, ScanWithRecordingFailuresAnswersNoAndKeepsTheFlag) {
    writeFile(tree_ + "/poison", "x");
    // A separate connection to cache.db. The trigger it installs stays in the file, so it is
    // active when the scan's own connection inserts rows.
    SQLiteDatabase cache;
    cache.open(config_->scanCache()->dbPath());
    // The trigger aborts any insert into files of a row named poison, so recording that one file
    // fails and the scan answers false.
    cache.executeUpdate(
        "CREATE TRIGGER poison BEFORE INSERT ON files WHEN NEW.filename = 'poison' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(config_->performFullScanAndSaveToScanCache());
    EXPECT_TRUE(config_->needFullScan());
}

}  // namespace
}  // namespace tavi
