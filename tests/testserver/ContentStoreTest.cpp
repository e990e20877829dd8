// The checks a content passes before the server keeps it: the code's parity,
// the zero padding, the fragment lengths and the SHA-0.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ContentStore.h"
#include "Sha0Stream.h"
#include "support/TestFiles.h"
#include "testserver/KorvelTestClient.h"

namespace tavi {
namespace {

using testing::TestContent;

// The hex SHA-0 digest of the bytes, used as the hash under which a content is kept.
std::string sha0Of(const std::string& bytes) {
    Sha0Stream sha0;
    sha0.update(bytes.data(), bytes.size());
    return sha0.finalHex();
}

// A fixed filler where byte i is (i*31+7) mod 256. For example, bytes 0, 1 and 2 are 7, 38 and 69,
// and the pattern repeats every 256 bytes.
std::string bytesOf(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    return bytes;
}

class ContentStoreTest : public ::testing::Test {
  protected:
    // Keeps the named fragments of `content` under `hash`, then rebuilds `length` bytes.
    bool keepAndRebuild(const TestContent& content, const std::vector<int>& fragments,
                        const std::string& hash, uint64_t length) {
        // Each listed fragment is written to a fresh path from the store and kept under its index
        // k. Only these fragments are present when rebuild runs.
        for (int k : fragments) {
            auto received = store.temporaryPath();
            writeFile(received, content.fragments[k]);
            store.keepFragment(hash, k, received);
        }
        // On failure the store leaves its reason in why, which the tests compare word for word.
        return store.rebuild(hash, length, why);
    }

    // folder is declared before store, so it already exists when the store is built on its path.
    // Both are made anew for each test.
    TemporaryFolder folder;
    ContentStore store{folder.path()};
    std::string why;
};

TEST_F(ContentStoreTest, RebuildsFromAnyNineFragments) {
    // Two full blocks and a short one.
    auto content = TestContent::make(bytesOf(10000));
    // Three sets are tried: all twelve, the nine without fragments 0 to 2, and nine without 1, 3
    // and 8. Each set must rebuild the same bytes.
    for (const std::vector<int>& fragments :
         {std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
          std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11},
          std::vector<int>{0, 2, 4, 5, 6, 7, 9, 10, 11}}) {
        ASSERT_TRUE(keepAndRebuild(content, fragments, content.hash, 10000)) << why;
        EXPECT_EQ(readFile(store.dataPath(content.hash)), content.bytes);
        EXPECT_EQ(store.size(content.hash), 10000u);
        // discard empties the store, so the next set starts from nothing kept.
        store.discard(content.hash);
    }
}

TEST_F(ContentStoreTest, RefusesWhatTheCodeOrTheDigestDoNotConfirm) {
    auto content = TestContent::make(bytesOf(10000));
    const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // 108 bytes fill nine slices of 12 bytes exactly: as a content of 100
    // bytes its last 8 bytes are padding that is not zero, with matching parity.
    auto unpadded = TestContent::make(bytesOf(108));

    struct Case {
        const char* what;
        std::function<void(TestContent&)> change;
        std::vector<int> fragments;
        const TestContent* base;
        std::string hash;
        uint64_t length;
        const char* why;
    };
    // Each case pairs one damage with the exact reason expected. For the changed data fragment 4,
    // the reason names fragment 9, not 4. The "eight fragments" case keeps only 0 to 7.
    const Case cases[] = {
        {"a parity fragment changed", [](TestContent& c) { c.fragments[10][700] ^= 1; }, all,
         &content, content.hash, 10000, "fragment 10 differs from what the other fragments give"},
        {"a parity fragment changed, one data fragment missing",
         [](TestContent& c) { c.fragments[11][0] ^= 0x80; },
         {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11},
         &content,
         content.hash,
         10000,
         "fragment 11 differs from what the other fragments give"},
        {"a data fragment changed", [](TestContent& c) { c.fragments[4][1111] ^= 4; }, all,
         &content, content.hash, 10000, "fragment 9 differs from what the other fragments give"},
        {"a fragment cut short", [](TestContent& c) { c.fragments[9].pop_back(); }, all, &content,
         content.hash, 10000, "fragment 9 has the wrong length"},
        {"eight fragments",
         [](TestContent&) {},
         {0, 1, 2, 3, 4, 5, 6, 7},
         &content,
         content.hash,
         10000,
         "only 8 fragments"},
        {"another content's digest", [](TestContent&) {}, all, &content, sha0Of("other"), 10000,
         "content digest mismatch"},
        {"padding that is not zero", [](TestContent&) {}, all, &unpadded,
         sha0Of(unpadded.bytes.substr(0, 100)), 100, "the padding of the last block is not zero"},
    };
    // Each case changes its own copy of the base content, so the damage never reaches the later
    // cases.
    for (const Case& c : cases) {
        TestContent changed = *c.base;
        c.change(changed);
        EXPECT_FALSE(keepAndRebuild(changed, c.fragments, c.hash, c.length)) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_FALSE(store.complete(c.hash)) << c.what;
        // Discarding after every case means each case finds no fragments left over from the one
        // before.
        store.discard(c.hash);
    }
    // The unchanged content passes, padding and all.
    EXPECT_TRUE(keepAndRebuild(content, all, content.hash, 10000)) << why;
}

}  // namespace
}  // namespace tavi
