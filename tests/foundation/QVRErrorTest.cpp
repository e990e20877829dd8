/*
 * Checks the QVRError lookup tables that map a result code to a message and a code name, the
 * QVRError values built from a code or from a free message, and QVRResultCodeFormatter, which
 * turns a result value into words. The cases show that a code matches whether it is given signed
 * or as its unsigned 32-bit reading, and that a code missing from the table falls back to the -17
 * entry. They also show that entries passed by the caller take the place of built ones in
 * userInfo, while localizedDescription still comes from the table.
 */
#include <gtest/gtest.h>

#include "foundation/QVRError.h"
#include "foundation/QVRResultCodeFormatter.h"

namespace tavi {
namespace {

// Each case must match in both tables: 0xffffffef is 4294967279, which is 2^32 - 17, so it must
// resolve like -17; int32_t(0x80000002) is negative, while 0x80000000 stays positive in int64_t,
// so both readings of the high codes are covered.
TEST(QVRErrorTest, TableLookupsByUnsignedCode) {
    struct Case {
        int64_t code;
        const char* message;
        const char* codeName;
    };
    const Case cases[] = {
        {0, "No error", "none"},
        {4, "Invalid username and/or password", "AccountError2"},
        {15, "Client update required", "TaviClientError"},
        {17, "Server busy, try again", "TaviServerError17"},
        {18, "Encryption type not set", "EncryptionError5"},
        {-1, "Backend server error", "TaviServerError17"},
        {-9, "Cancelled by user", "CancelError0"},
        {-17, "Client error", "TaviClientError"},
        {0xffffffef, "Client error", "TaviClientError"},  // -17 read unsigned
        {-253, "Bad message from backup servers", "TaviClientError2"},
        {0x80000000, "Unable to connect to backup servers", "ConnectionError0"},
        {int32_t(0x80000002), "Connection lost", "ConnectionError2"},
        {0x8000000e, "Too many machines on account", "AccountError5"},
        {0x8000000f, "Unable to create machine account", "AccountError5"},
        {0x80000011, "Backend serivce database error", "TaviServerError9"},
        {0x8000001a, "Password change required", "AccountError8"},
        {0xff000000, "Tavi has not been configured", "TaviClientError6"},
        {0xff000002, "Autologin not set", "TaviClientError8"},
        {0xff000003, "Backup sets were left out", "TaviClientError9"},
        // Codes the table lacks read as -17.
        {19, "Client error", "TaviClientError"},
        {-3, "Client error", "TaviClientError"},
        {0xff000001, "Client error", "TaviClientError"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QVRError::messageForCode(c.code), c.message) << c.code;
        EXPECT_EQ(QVRError::codeNameForCode(c.code), c.codeName) << c.code;
    }
    // Both tables are pinned at 44 entries, so adding a code means updating both tables and these
    // counts.
    EXPECT_EQ(QVRError::messages().size(), 44u);
    EXPECT_EQ(QVRError::codeNames().size(), 44u);
}

TEST(QVRErrorTest, ErrorForCodeFillsUserInfo) {
    QVRError cancelled = QVRError::errorForCode(-9);
    EXPECT_EQ(cancelled.domain(), "com.tavi.ErrorDomain");
    EXPECT_EQ(cancelled.code(), -9);
    EXPECT_EQ(cancelled.message(), "Cancelled by user");
    EXPECT_EQ(cancelled.localizedDescription(), "Cancelled by user");
    EXPECT_EQ(cancelled.codeName(), "CancelError0");
    // The code name is also stored in userInfo under ErrorCodeNameKey, not only returned by
    // codeName().
    EXPECT_EQ(lookup(cancelled.userInfo(), "ErrorCodeNameKey").asString(), "CancelError0");

    // An unknown code keeps its own value 12345 but takes the fallback message and name.
    QVRError unknown = QVRError::errorForCode(12345);
    EXPECT_EQ(unknown.code(), 12345);
    EXPECT_EQ(unknown.message(), "Client error");
    EXPECT_EQ(unknown.codeName(), "TaviClientError");
}

// The caller's ErrorMessageKey replaces the table message for message(), yet localizedDescription
// stays the table text, and an extra key passes through unchanged.
TEST(QVRErrorTest, GivenEntriesWinOverBuiltOnes) {
    QVRError error = QVRError::errorForCode(
        17, Dict{{"ErrorMessageKey", "busy right now"}, {"FullKorvelError", "error: 17 busy"}});
    EXPECT_EQ(error.message(), "busy right now");
    EXPECT_EQ(error.localizedDescription(), "Server busy, try again");
    EXPECT_EQ(error.codeName(), "TaviServerError17");
    EXPECT_EQ(lookup(error.userInfo(), "FullKorvelError").asString(), "error: 17 busy");
}

// A free message carries code 0 and puts no ErrorCodeNameKey in userInfo, so codeName() is empty
// rather than the table's "none".
TEST(QVRErrorTest, ErrorWithMessageHasCodeZeroAndNoName) {
    QVRError error = QVRError::errorWithMessage("Disk full", Dict{{"ResponseKey", "raw"}});
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(error.message(), "Disk full");
    EXPECT_EQ(error.localizedDescription(), "Disk full");
    EXPECT_EQ(error.userInfo().count("ErrorCodeNameKey"), 0u);
    EXPECT_EQ(error.codeName(), "");
    EXPECT_EQ(lookup(error.userInfo(), "ResponseKey").asString(), "raw");
}

// Zero shows as "Success" rather than the table's "No error"; 0xfffffff7 is -9 read unsigned; the
// double 13.0 is read as a code; a string passes through as it is; an empty Value shows as "".
TEST(QVRResultCodeFormatterTest, ShowsResultsAsWords) {
    struct Case {
        Value value;
        std::string shown;
    };
    const Case cases[] = {
        {Value(0), "Success"},
        {Value(-9), "Cancelled by user"},
        {Value(int64_t(0xfffffff7)), "Cancelled by user"},
        {Value(777), "Client error"},
        {Value(13.0), "Machine not recognized"},
        {Value("not a number"), "not a number"},
        {Value(), ""},
    };
    QVRResultCodeFormatter formatter;
    for (const Case& c : cases) EXPECT_EQ(formatter.stringForObjectValue(c.value), c.shown);

    std::string reason;
    Value parsed;
    // Parsing words back into a value is refused with the reason "Not Implemented".
    EXPECT_FALSE(formatter.getObjectValue(&parsed, "Success", &reason));
    EXPECT_EQ(reason, "Not Implemented");
}

}  // namespace
}  // namespace tavi
