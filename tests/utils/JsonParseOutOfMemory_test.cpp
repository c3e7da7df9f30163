// A parse during which memory runs out says so, and keeps nothing of the
// tree. This binary replaces the global operator new with one that a test can
// make fail from a given allocation on (this thread only), so it holds no
// other tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "utils/JsonParse.h"
#include "utils/PluginUtils.h"

namespace {
// Allocations this thread may still make before they fail; -1: no limit.
thread_local long allocationsLeft = -1;

void* Allocate(std::size_t size) {
    if (allocationsLeft == 0) throw std::bad_alloc();
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Every form that pairs with free(): the sanitizers see malloc and free only.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using zk::utils::EJsonParseError;

const std::string kText = R"({"a":[1,2.5,3],"b":"a text longer than sixteen bytes","c":{"d":true,"e":null}})";

TEST(JsonParseOutOfMemory, EveryFailedAllocationIsReportedAsSuch) {
    // The allocation that fails moves through the whole parse, until none does.
    long failAt = 0;
    for (;; ++failAt) {
        ASSERT_LT(failAt, 1000) << "the parse never succeeded";
        picojson::value v(true);
        zk::utils::xJsonParseFailure failure;
        allocationsLeft = failAt;
        const bool parsed = zk::utils::ParseJsonBounded(kText, v, zk::utils::kUnlimitedJsonTree, &failure);
        allocationsLeft = -1;
        if (parsed) break;
        SCOPED_TRACE(failAt);
        EXPECT_EQ(failure.reason, EJsonParseError::kOutOfMemory);
        EXPECT_STREQ(zk::utils::JsonParseErrorText(failure.reason), "out of memory");
        EXPECT_LE(failure.offset, kText.size());
        EXPECT_TRUE(v.is<picojson::null>());
    }
    EXPECT_GT(failAt, 5) << "the parse allocates";
}

TEST(JsonParseOutOfMemory, TheProjectsParseNamesIt) {
    // Even where a syntax error would keep what was read.
    for (bool keepPartial : {false, true}) {
        SCOPED_TRACE(keepPartial);
        picojson::value v(true);
        std::string error;
        allocationsLeft = 3;
        const bool parsed = zk::utils::ParseJson(kText, v, &error, keepPartial);
        allocationsLeft = -1;
        EXPECT_FALSE(parsed);
        EXPECT_EQ(error, "out of memory");
        EXPECT_TRUE(v.is<picojson::null>());
    }
}

}  // namespace
