/*
 * Checks WatcherRecordParser, which walks a buffer of packed event records and hands each accepted
 * one to a callback as a WatcherEvent, filtering by include and exclude prefixes and by item kind.
 * Records are built by hand with record(), so truncated and malformed input can be made. parse()
 * places each buffer at the very end of a readable page, so a read past it faults the test.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/WatcherRecordParser.h"
#include "support/StderrCapture.h"

namespace tavi {
namespace {

using Bytes = std::vector<uint8_t>;

// The kind code and raw bytes of one argument; the size of data becomes the argument's uint16
// length field.
struct Argument {
    uint16_t kind;
    std::string data;
};

// Path arguments end in a NUL, but one case leaves it off to show that the parser does not need
// it.
Argument path(const std::string& text) {
    return {kFileSystemEventArgumentPath, text + '\0'};
}
Argument second(const std::string& text) {
    return {kFileSystemEventArgumentSecondPath, text + '\0'};
}
// The four raw bytes of the value in host byte order; its S_IF* bits decide file, folder or
// neither.
Argument mode(uint32_t value) {
    return {kFileSystemEventArgumentMode, std::string(reinterpret_cast<const char*>(&value), 4)};
}
const Argument kFile = mode(S_IFREG | 0644);
const Argument kFolder = mode(S_IFDIR | 0755);

// Appends the value's in-memory bytes, so multi-byte fields come out in host byte order.
template <typename T>
void append(Bytes& out, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// A record by hand, so malformed ones can be made too.
Bytes record(int32_t type, const std::vector<Argument>& arguments, bool terminated = true) {
    // The layout is an int32 type and an int32 second field that no expectation checks, then for
    // each argument a uint16 kind, a uint16 length and the bytes, then the terminator. The first
    // argument's kind is therefore at offset 8 and its length at 10.
    Bytes out;
    append(out, type);
    append(out, int32_t{4242});
    for (const auto& argument : arguments) {
        append(out, argument.kind);
        append(out, static_cast<uint16_t>(argument.data.size()));
        out.insert(out.end(), argument.data.begin(), argument.data.end());
    }
    if (terminated) append(out, kFileSystemEventTerminator);
    return out;
}

Bytes joined(const std::vector<Bytes>& records) {
    Bytes out;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

WatcherEvent event(int32_t type, bool isDir, std::optional<std::string> src,
                   std::optional<std::string> dst = {}) {
    return WatcherEvent{type, isDir, std::move(src), std::move(dst)};
}

// The bytes at the very end of a readable page, followed by a page that cannot be read, so a
// read past the end faults instead of going unnoticed.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(const Bytes& bytes) : size_(bytes.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // With 4096-byte pages and 100 bytes, span is 2 * 4096 = 8192, the second page is guarded,
        // and data starts at 8192 - 4096 - 100 = 3996, so it ends exactly at the guard. A full
        // page of bytes gives a span of 12288 and a start at 4096.
        span_ = (size_ / page + 2) * page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Only the last page is locked; the pages before it stay writable for the copy.
        mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + span_ - page - size_;
        std::memcpy(data_, bytes.data(), size_);
    }
    ~GuardedBuffer() { munmap(base_, span_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    size_t size_;
    size_t span_;
    uint8_t* base_;
    uint8_t* data_;
};

std::vector<WatcherEvent> parse(
    const Bytes& bytes, const std::vector<std::string>& include = {"/"},
    const std::vector<std::string>& exclude = {"/private", "/tmp", "/.Trashes"},
    WatcherRecordParser::Kinds kinds = WatcherRecordParser::Kinds::FilesAndFolders) {
    std::vector<WatcherEvent> events;
    const GuardedBuffer buffer(bytes);
    WatcherRecordParser(include, exclude, kinds)
        .parse(buffer.data(), buffer.size(),
               [&](WatcherEvent e) { events.push_back(std::move(e)); });
    return events;
}

// Matches fall on component boundaries and only at the path's start: /private takes /private/var
// but not /privateer, and a trailing slash still rejects /Users/anna. The prefix / takes
// everything, and an empty list matches nothing.
TEST(WatcherRecordParserTest, PrefixesMatchWholePathComponents) {
    struct Case {
        std::vector<std::string> prefixes;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {{"/private"}, "/private", true},
        {{"/private"}, "/private/var/log/a", true},
        {{"/private"}, "/privateer/a", false},
        {{"/private"}, "/Volumes/x/private/a", false},
        {{"/.Trashes"}, "/Volumes/x/.Trashes/y", false},
        {{"/Users/ann/"}, "/Users/ann/a", true},
        {{"/Users/ann/"}, "/Users/anna/a", false},
        {{"/tmp", "/"}, "/anything", true},
        {{}, "/a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrayHasStringPrefixingString(c.prefixes, c.path), c.matches) << c.path;
    }
}

TEST(WatcherRecordParserTest, WellFormedRecords) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<WatcherEvent> expected;
        std::vector<std::string> include = {"/"};
    };
    // A rename passes if either of its paths passes, and is dropped only when both are excluded.
    // Under the default kinds, a link, no mode or a mode shorter than four bytes yields nothing,
    // and the last mode wins. Type 999 needs no mode; its path passes below or above an include,
    // but not beside one.
    const Case cases[] = {
        {"a change of a file", record(4, {path("/Users/a/x"), kFile}),
         {event(4, false, "/Users/a/x")}},
        {"a folder", record(7, {path("/Users/a/d"), kFolder}), {event(7, true, "/Users/a/d")}},
        {"excluded", record(4, {path("/private/var/log/a"), kFile}), {}},
        {"a sibling of an excluded folder", record(4, {path("/privateer/a"), kFile}),
         {event(4, false, "/privateer/a")}},
        {"an excluded name deeper down", record(0, {path("/Volumes/x/.Trashes/y"), kFile}),
         {event(0, false, "/Volumes/x/.Trashes/y")}},
        {"renamed out passes by its old path",
         record(3, {path("/Users/a/x"), second("/tmp/x"), kFile}),
         {event(3, false, "/Users/a/x", "/tmp/x")}},
        {"renamed in passes by its new path",
         record(3, {path("/tmp/x"), second("/Users/a/x"), kFile}),
         {event(3, false, "/tmp/x", "/Users/a/x")}},
        {"renamed within excluded folders", record(3, {path("/tmp/x"), second("/tmp/y"), kFile}),
         {}},
        {"a lone second path is the first", record(1, {second("/Users/a/x"), kFile}),
         {event(1, false, "/Users/a/x")}},
        {"a symbolic link", record(0, {path("/Users/a/link"), mode(S_IFLNK | 0777)}), {}},
        {"no mode", record(4, {path("/Users/a/x")}), {}},
        {"a later mode replaces an earlier one",
         record(4, {path("/Users/a/x"), mode(S_IFLNK | 0777), kFolder}),
         {event(4, true, "/Users/a/x")}},
        {"a short mode is no mode", record(4, {path("/Users/a/x"), {10, "ab"}}), {}},
        {"unknown kinds are skipped by their length",
         record(4, {{77, std::string(300, 'z')}, path("/Users/a/x"), {3, "q"}, kFile}),
         {event(4, false, "/Users/a/x")}},
        {"a path without its NUL", record(4, {{1, "/Users/a/x"}, kFile}),
         {event(4, false, "/Users/a/x")}},
        {"lost events need nothing", record(999, {}), {event(999, false, std::nullopt)}},
        {"lost events about a folder below an include", record(999, {path("/a/mount")}),
         {event(999, false, "/a/mount")}, {"/a"}},
        {"lost events about a folder above an include", record(999, {path("/")}),
         {event(999, false, "/")}, {"/a"}},
        {"lost events about a folder beside the includes", record(999, {path("/ab")}), {}, {"/a"}},
        {"lowest accepted type", record(-1, {path("/a"), kFile}), {event(-1, false, "/a")}},
        {"outside the includes", record(4, {path("/b/x"), kFile}), {}, {"/a"}},
        {"inside the includes", record(4, {path("/a/x"), kFile}), {event(4, false, "/a/x")},
         {"/b", "/a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.bytes, c.include), c.expected) << c.what;
}

// The query host's feed takes items of every kind, still filtered by the prefixes.
TEST(WatcherRecordParserTest, AllKindsPassesWhatIsNeitherAFileNorAFolder) {
    // Under Kinds::All the link and the FIFO pass, but the prefixes still drop /a/skipped and /b.
    const Bytes bytes = joined({record(0, {path("/a/link"), mode(S_IFLNK | 0777)}),
                                record(4, {path("/a/fifo"), mode(S_IFIFO | 0644)}),
                                record(4, {path("/a/skipped/fifo"), mode(S_IFIFO | 0644)}),
                                record(4, {path("/b/link"), mode(S_IFLNK | 0777)})});
    EXPECT_EQ(parse(bytes, {"/a"}, {"/a/skipped"}, WatcherRecordParser::Kinds::All),
              (std::vector<WatcherEvent>{event(0, false, "/a/link"), event(4, false, "/a/fifo")}));
}

TEST(WatcherRecordParserTest, UnknownTypesAreLoggedAndSkippedWhole) {
    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    // Type 11 is unknown and -2 lies below -1, the lowest type accepted; both are skipped whole,
    // so /a/next is still read from its start.
    const Bytes bytes = joined({record(11, {path("/a/unknown"), kFile, {5, "xyz"}}),
                                record(-2, {path("/a/below")}),
                                record(4, {path("/a/next"), kFile})});
    EXPECT_EQ(parse(bytes), (std::vector<WatcherEvent>{event(4, false, "/a/next")}));
    // Types are logged in hex: 11 as b and -2 as its 32-bit pattern fffffffe.
    EXPECT_NE(log.text().find("Unknown filesystem event: b"), std::string::npos);
    EXPECT_NE(log.text().find("Unknown filesystem event: fffffffe"), std::string::npos);
}

// Fourteen arguments count; the rest of the record is skipped to its terminator, so the next
// record is read from its start.
TEST(WatcherRecordParserTest, ArgumentsPastTheFourteenthAreSkipped) {
    // /a/first is fourteenth, the last argument counted, and the mode comes sixteenth, so this
    // record has no mode and yields nothing.
    std::vector<Argument> many(13, {77, "x"});
    many.push_back(path("/a/first"));
    many.push_back(path("/a/fifteenth"));
    many.push_back(kFile);
    // Here the mode is fourteenth, so /a/kept passes, and the fifteenth path cannot replace it.
    std::vector<Argument> counted(12, {77, "x"});
    counted.push_back(path("/a/kept"));
    counted.push_back(kFile);
    counted.push_back(path("/a/ignored"));
    const Bytes bytes =
        joined({record(4, many), record(4, counted), record(2, {path("/a/after"), kFile})});
    EXPECT_EQ(parse(bytes), (std::vector<WatcherEvent>{event(4, false, "/a/kept"),
                                                       event(2, false, "/a/after")}));
}

// Whatever is cut short yields nothing of its record, never a read past the buffer; the records
// before it stand.
TEST(WatcherRecordParserTest, TruncatedAndOversizedRecords) {
    const Bytes good = record(4, {path("/a/good"), kFile});
    const Bytes full = record(4, {path("/a/cut"), kFile});
    Bytes oversized = record(4, {path("/a/big"), kFile});
    // The path's length says 60,000 bytes.
    const uint16_t huge = 60000;
    // Offset 10 is the first argument's length field, so the path claims more bytes than the
    // buffer holds.
    std::memcpy(oversized.data() + 10, &huge, sizeof huge);
    struct Case {
        const char* what;
        Bytes tail;
    };
    // Cut points: 5 bytes stop inside the 8-byte header, 11 stop inside the first argument header,
    // and 15 keep only 3 of the 7 bytes of "/a/cut" and its NUL.
    std::vector<Case> cases = {
        {"half a header", Bytes(full.begin(), full.begin() + 5)},
        {"header without arguments", Bytes(full.begin(), full.begin() + 8)},
        {"half an argument header", Bytes(full.begin(), full.begin() + 11)},
        {"an argument cut short", Bytes(full.begin(), full.begin() + 15)},
        {"no terminator", record(4, {path("/a/cut"), kFile}, false)},
        {"half a terminator", Bytes(full.begin(), full.end() - 1)},
        {"an argument longer than the buffer", oversized},
    };
    TemporaryFolder folder;
    StderrCapture log(folder / "log");
    // Each broken tail follows one good record, which must still come out alone.
    for (const Case& c : cases) {
        Bytes bytes = good;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(parse(bytes), (std::vector<WatcherEvent>{event(4, false, "/a/good")})) << c.what;
    }
    // One search after all cases shows that at least one of them logged the message.
    EXPECT_NE(log.text().find("Filesystem event record cut short"), std::string::npos);
}

}  // namespace
}  // namespace tavi
