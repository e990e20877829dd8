/*
 * Checks KeyManager::keyDataForLongKeyData: keys of up to 56 bytes come back unchanged. Longer
 * keys fold into 56 bytes, with each byte added, modulo 256, into the column given by its index
 * modulo 56.
 */
#include <gtest/gtest.h>

#include "model/KeyManager.h"

namespace tavi {
namespace {

Bytes counting(size_t size, uint8_t start = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

TEST(KeyManagerTest, ShortKeysComeBackUnchanged) {
    for (size_t size : {0, 1, 55, 56}) {
        Bytes key = counting(size);
        EXPECT_EQ(KeyManager::keyDataForLongKeyData(key), key) << size;
    }
}

TEST(KeyManagerTest, LongKeysFoldColumnByColumn) {
    Bytes key57 = counting(57, 100);
    Bytes folded57 = KeyManager::keyDataForLongKeyData(key57);
    Bytes expected57(key57.begin(), key57.begin() + 56);
    // Index 56 holds 100 + 56 = 156 and folds onto column 0, where 100 + 156 = 256 wraps to 0.
    expected57[0] = static_cast<uint8_t>(100 + 156);
    EXPECT_EQ(folded57, expected57) << "the 57th byte lands on the first";

    Bytes key112 = counting(112, 200);
    Bytes folded112 = KeyManager::keyDataForLongKeyData(key112);
    ASSERT_EQ(folded112.size(), 56u);
    for (size_t i = 0; i < 56; ++i) {
        EXPECT_EQ(folded112[i], static_cast<uint8_t>(key112[i] + key112[i + 56])) << i;
    }

    Bytes key150(150, 200);
    Bytes folded150 = KeyManager::keyDataForLongKeyData(key150);
    // Columns 0 to 37 each get three bytes (indexes i, i+56 and i+112, up to 149), so 3 × 200 =
    // 600 wraps to 88. Columns 38 on get only two.
    EXPECT_EQ(folded150[0], static_cast<uint8_t>(600 % 256)) << "three rows reach column 0";
    EXPECT_EQ(folded150[37], static_cast<uint8_t>(600 % 256)) << "last short row ends at 37";
    EXPECT_EQ(folded150[38], 144) << "two bytes of 200 give 144";
}

}  // namespace
}  // namespace tavi
