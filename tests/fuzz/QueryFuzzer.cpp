// Metadata query texts, parsed and, when they parse, matched against one item (its name and
// text content give wildcard patterns something to work on).
#include "fuzz/FuzzSupport.h"
#include "platform/mdquery/MetadataItem.h"
#include "platform/mdquery/QueryParser.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fixed clock: the same input always parses to the same query.
    constexpr double kNow = 1733500000;
    std::string error;
    auto query = QueryParser(fuzz::text(data, size), kNow).parse(&error);
    if (!query) return 0;
    FileFacts facts;
    facts.path = "/home/ann/Documents/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa report.txt";
    facts.size = 123456;
    facts.contentChangeDate = kNow - 86400;
    facts.creationDate = kNow - 7 * 86400;
    facts.lastUsedDate = kNow;
    static const std::string content = "holiday " + std::string(200, 'a') + " summer";
    MetadataItem item(facts, [](const FileFacts&) { return content; });
    query->matches(item);
    return 0;
}
