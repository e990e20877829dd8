/*
 * Tests propertyListFromXML, which parses plist XML into Value trees. array becomes a List, dict a
 * Dict, and string, integer, true and false their scalar values, with entities decoded. Input that
 * is malformed or uses a type outside that set gives an empty optional, never a partial result.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/PropertyList.h"

namespace tavi {
namespace {

TEST(PropertyListTest, ReadsArraysOfDictionaries) {
    // The XML declaration, DOCTYPE and comment must be skipped. The &amp; entity and both the hex
    // and decimal character references must be decoded, and the two references give the same UTF-8
    // bytes.
    const std::optional<Value> list = propertyListFromXML(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist SYSTEM "plist.dtd">
<!-- the default sets -->
<plist version="1.0">
<array>
  <dict>
    <key>Name</key><string>Tom &amp; Jerry &#xE9;&#233;</string>
    <key>Ident</key><integer>-7</integer>
    <key>IsActive</key><true/>
    <key>Scopes</key><array><string>~/A</string><string/></array>
    <key>Empty</key><dict/>
  </dict>
  <dict><key>IsActive</key><false/></dict>
</array>
</plist>
)");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->asList().size(), 2u);
    const Dict& first = list->asList()[0].asDict();
    EXPECT_EQ(lookup(first, "Name").asString(), "Tom & Jerry \xC3\xA9\xC3\xA9");
    EXPECT_EQ(lookup(first, "Ident").asInt(), -7);
    EXPECT_EQ(lookup(first, "IsActive"), Value(true));
    // The self-closing <string/> gives an empty string, not a missing value.
    EXPECT_EQ(lookup(first, "Scopes"), Value(List{Value("~/A"), Value("")}));
    EXPECT_EQ(lookup(first, "Empty"), Value(Dict{}));
    EXPECT_EQ(lookup(list->asList()[1].asDict(), "IsActive"), Value(false));
}

TEST(PropertyListTest, RefusesWhatIsNotAPropertyList) {
    // Forty arrays nested inside one another, each closed properly, so depth is the only thing
    // wrong with this input.
    const std::string nested = std::string("<plist>") + [] {
        std::string open, close;
        for (int i = 0; i < 40; ++i) {
            open += "<array>";
            close += "</array>";
        }
        return open + close;
    }() + "</plist>";
    // In order: empty text, no plist root, an unclosed array, a key without a value, a value
    // without a key, an integer with trailing letters, an unknown entity, real (not supported),
    // text after the root, and an element inside a string.
    const char* const texts[] = {
        "",
        "<array></array>",
        "<plist><array></plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><dict><string>a</string><string>b</string></dict></plist>",
        "<plist><integer>12x</integer></plist>",
        "<plist><string>a &bogus; b</string></plist>",
        "<plist><real>1.5</real></plist>",
        "<plist><string>a</string></plist> trailing",
        "<plist><string>a<b/></string></plist>",
    };
    for (const char* text : texts) EXPECT_FALSE(propertyListFromXML(text)) << text;
    EXPECT_FALSE(propertyListFromXML(nested));
}

}  // namespace
}  // namespace tavi
