// Packed file-system event records as the devices hand them to the watcher. Every event that
// passes must carry a path inside the included folder and outside the excluded one (or be the
// lost-events marker).
#include <cstdlib>

#include "backup/WatcherRecordParser.h"
#include "fuzz/FuzzSupport.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> include = {"/home"};
    static const std::vector<std::string> exclude = {"/home/ann/.cache"};
    static const WatcherRecordParser parser(include, exclude);
    auto selected = [](const std::optional<std::string>& path) {
        return path && arrayHasStringPrefixingString(include, *path) &&
               !arrayHasStringPrefixingString(exclude, *path);
    };
    parser.parse(data, size, [&](WatcherEvent event) {
        if (event.type != kFileSystemEventsDropped && !selected(event.src) && !selected(event.dst))
            abort();
    });
    return 0;
}
