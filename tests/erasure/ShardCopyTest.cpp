#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include "erasure/ErasureTestSupport.h"
#include "erasure/reed_solomon.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::randomBytes;

// A private copy of libshard with tables of its own, not yet built. The
// library links with -Bsymbolic, so the copy's calls stay within the copy.
class ShardCopy {
  public:
    ShardCopy() {
        Dl_info info{};
        EXPECT_NE(dladdr(dlsym(RTLD_DEFAULT, "rs_init"), &info), 0);
        const std::string path = folder_ / "libshard.so";
        fs::copy_file(info.dli_fname, path);
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        setup = symbol<decltype(&gf_modar_setup)>("gf_modar_setup");
        init = symbol<decltype(&rs_init)>("rs_init");
        encode = symbol<decltype(&rs_encode)>("rs_encode");
        free = symbol<decltype(&rs_free)>("rs_free");
        multRegion = symbol<decltype(&gf_mult_region)>("gf_mult_region");
    }
    // Builds the copy's tables with its kernel capped through SHARD_SIMD,
    // which the library reads once, at that point.
    void setupWithKernel(const char* simd) {
        gf_modar_setup();  // the linked library has chosen its own kernel by now
        setenv("SHARD_SIMD", simd, 1);
        EXPECT_EQ(setup(), 1);
        unsetenv("SHARD_SIMD");
    }

    decltype(&gf_modar_setup) setup;
    decltype(&rs_init) init;
    decltype(&rs_encode) encode;
    decltype(&rs_free) free;
    decltype(&gf_mult_region) multRegion;

  private:
    template <typename F>
    F symbol(const char* name) {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }

    // Only the file goes with the object. The copy stays loaded: like the
    // linked library, it keeps its field tables until the process ends.
    TemporaryFolder folder_;
    void* handle_ = nullptr;
};

// Encodes with a context of the copy; the comparison is with the linked library.
test::Encoded encodeWithCopy(ShardCopy& copy, const Bytes& data) {
    rs* ctx = copy.init(9, 3, 4608);
    test::Encoded e = test::encodeWith(copy.encode, ctx, data);
    copy.free(ctx);
    return e;
}

test::Encoded encodeLinked(const Bytes& data) {
    rs* ctx = rs_init(9, 3, 4608);
    test::Encoded e = test::encode(ctx, data);
    rs_free(ctx);
    return e;
}

// The linked library runs the widest kernel the processor has; copies capped
// to narrower kernels must give the same bytes.
TEST(ShardCopy, NarrowerKernelsGiveIdenticalBytes) {
    ShardCopy scalar, ssse3;
    scalar.setupWithKernel("scalar");
    ssse3.setupWithKernel("ssse3");
    const size_t lengths[] = {1, 15, 16, 17, 31, 32, 33, 100, 511, 4608, 4609, 100003};
    for (ShardCopy* copy : {&scalar, &ssse3}) {
        for (size_t length : lengths) {
            Bytes data = randomBytes(length, static_cast<uint32_t>(length));
            for (int factor : {0, 1, 2, 29, 142, 255}) {
                Bytes expected = data, actual = data;
                gf_mult_region(expected.data(), static_cast<int>(length), factor);
                copy->multRegion(actual.data(), static_cast<int>(length), factor);
                ASSERT_EQ(actual, expected) << "length " << length << " factor " << factor;
            }
            EXPECT_EQ(encodeWithCopy(*copy, data).fragments, encodeLinked(data).fragments)
                << "length " << length;
        }
    }
}

TEST(ShardCopy, ConcurrentFirstCallsBuildTheTablesOnce) {
    ShardCopy fresh;
    Bytes data = randomBytes(4608, 5);
    test::Encoded expected = encodeLinked(data);
    std::latch start(8);
    std::vector<test::Encoded> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            results[t] = encodeWithCopy(fresh, data);
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r.fragments, expected.fragments);
}

}  // namespace
}  // namespace tavi
