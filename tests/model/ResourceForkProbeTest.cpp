#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/ChurnTestSupport.h"
#include "model/PathNode.h"
#include "model/ResourceForkProbe.h"

namespace tavi {
namespace {

std::optional<dev_t> deviceOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info.st_dev;
}

// The probe answers what the plain per-file call answers, also when it asks a file system again.
TEST(ResourceForkProbeTest, AnswersAsThePerFileCall) {
    TempTree tree;
    tree.file("plain");
    tree.file("forked");
    tree.file("empty-fork");
    tree.setResourceFork("forked", 1000);
    tree.setResourceFork("empty-fork", 0);
    std::filesystem::create_symlink(tree.path("forked"), tree.path("link"));
    ResourceForkProbe probe;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& path :
             {tree.path("plain"), tree.path("forked"), tree.path("empty-fork"), tree.path("link"),
              tree.path("missing"), std::string("/proc/self/status"), tree.path("forked")}) {
            SCOPED_TRACE(path);
            EXPECT_EQ(probe.sizeAt(path, deviceOf(path)), PathNode::resourceForkSizeAtPath(path));
        }
    }
}

// A file system that keeps no user attributes is asked once; any other answer is not taken for
// the whole file system.
TEST(ResourceForkProbeTest, AFileSystemWithoutAttributesIsAskedOnce) {
    struct Case {
        const char* name;
        int failure;  // errno of every call, 0: a fork of 5 bytes
        std::optional<dev_t> device;
        int askedInThreeCalls;
        int64_t size;
    };
    const Case cases[] = {
        {"not supported", ENOTSUP, 7, 1, -1},
        {"not supported, device unknown", ENOTSUP, std::nullopt, 3, -1},
        {"no such attribute", ENODATA, 7, 3, -1},
        {"no such file", ENOENT, 7, 3, -1},
        {"a fork", 0, 7, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        ResourceForkProbe probe([&](const std::string&) -> ssize_t {
            ++asked;
            errno = c.failure;
            return c.failure == 0 ? 5 : -1;
        });
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(probe.sizeAt("/x/f" + std::to_string(i), c.device), c.size);
        EXPECT_EQ(asked, c.askedInThreeCalls);
        // Another file system is asked on its own.
        EXPECT_EQ(probe.sizeAt("/y/f", dev_t{8}), c.size);
        EXPECT_EQ(asked, c.askedInThreeCalls + 1);
    }
}

}  // namespace
}  // namespace tavi
