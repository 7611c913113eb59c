// The extension's support pieces: clean-file cache, bounded list, string helpers, lock wrappers
// and vnode helpers.
#include <IOKit/IOLib.h>
#include <xnu/Kauth.h>
#include <xnu/Log.h>
#include <xnu/Resources.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VNodeIDCache.h"
#include "VnodeHelpers.h"
#include "de_zanvo_AtomicPath.h"
#include "de_zanvo_Mutex.h"
#include "de_zanvo_RWLock.h"
#include "de_zanvo_Utils.h"
#include "de_zanvo_llist.h"

// ---- VNodeIDCache ---------------------------------------------------------------------------

class VNodeIDCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VNodeIDCache::init());
        cache = std::make_unique<VNodeIDCache>();
    }
    void TearDown() override {
        cache.reset();
        EXPECT_TRUE(VNodeIDCache::free());
    }
    std::unique_ptr<VNodeIDCache> cache;
};

TEST_F(VNodeIDCacheTest, Store_RingReplacesTheOldestAfter4000Ids) {
    for (UInt32 vid = 1; vid <= 4000; ++vid)
        ASSERT_EQ(cache->store(vid), static_cast<SInt32>(vid - 1));
    EXPECT_TRUE(cache->isClean(1));
    EXPECT_EQ(cache->store(4001), 0) << "the 4001st id takes the first slot";
    EXPECT_FALSE(cache->isClean(1));
    EXPECT_TRUE(cache->isClean(4001));
    EXPECT_TRUE(cache->isClean(2));
    EXPECT_EQ(cache->store(4002), 1);
    EXPECT_FALSE(cache->isClean(2));
}

TEST_F(VNodeIDCacheTest, Store_RefreshesInPlace) {
    EXPECT_EQ(cache->store(7), 0);
    EXPECT_EQ(cache->store(8), 1);
    EXPECT_EQ(cache->store(7), 0) << "an id already held keeps its slot";
    EXPECT_EQ(cache->findHash(7), 0);
    EXPECT_EQ(cache->store(9), 2);
}

TEST_F(VNodeIDCacheTest, Store_RefreshOfTheNextSlotMovesTheRingOn) {
    for (UInt32 vid = 1; vid <= 4000; ++vid)
        cache->store(vid);
    // The ring's next slot is 0, held by id 1: refreshing it must not leave it next in line.
    EXPECT_EQ(cache->store(1), 0);
    EXPECT_EQ(cache->store(5000), 1);
    EXPECT_TRUE(cache->isClean(1));
    EXPECT_FALSE(cache->isClean(2));
}

TEST_F(VNodeIDCacheTest, Invalidate_ClearsTheMarkUntilTheNextStore) {
    EXPECT_FALSE(cache->isClean(0)) << "an empty cache holds nothing, not even id 0";
    EXPECT_EQ(cache->invalidate(UInt32(42)), -1);
    cache->store(42);
    cache->store(43);
    EXPECT_EQ(cache->invalidate(UInt32(42)), 0);
    EXPECT_FALSE(cache->isClean(42));
    EXPECT_TRUE(cache->isClean(43));
    EXPECT_EQ(cache->store(42), 0);
    EXPECT_TRUE(cache->isClean(42));

    struct {
        SInt32 index, expected;
    } slots[] = {{1, 1}, {-1, -1}, {-7, -1}, {4000, -1}, {3999, 3999}};
    for (const auto& s : slots)
        EXPECT_EQ(cache->invalidate(s.index), s.expected) << s.index;
    EXPECT_FALSE(cache->isClean(43));
}

TEST(VNodeIDCacheLockTest, WithoutItsLockTheCacheStaysEmpty) {
    xnu::lockFailNext(xnu::LockObject::RWLock, 1);
    ASSERT_TRUE(VNodeIDCache::init());
    {
        VNodeIDCache cache;
        EXPECT_EQ(cache.store(5), -1);
        EXPECT_FALSE(cache.isClean(5));
    }
    VNodeIDCache::free();
}

// ---- lock wrappers --------------------------------------------------------------------------

TEST(LockWrapperTest, RefusedGroupOrLockLeavesTheWrapperUnusable) {
    xnu::clearLog();
    de_zanvo_lock_group_handle* h = de_zanvo_RWLock::init("test_rw_group");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(xnu::logContains("Init de_zanvo_RWLock group for test_rw_group SUCCEEDED.\n"));
    {
        de_zanvo_RWLock lock(h);
        EXPECT_TRUE(lock.writeLock());
        EXPECT_TRUE(lock.writeUnlock());
        EXPECT_TRUE(lock.readLock());
        EXPECT_TRUE(lock.readUnlock());
    }
    xnu::lockFailNext(xnu::LockObject::RWLock, 1);
    {
        de_zanvo_RWLock refused(h);
        EXPECT_FALSE(refused.usable());
        EXPECT_FALSE(refused.readLock());
    }
    EXPECT_TRUE(de_zanvo_RWLock::free(h));
    EXPECT_TRUE(xnu::logContains("de_zanvo_RWLock group for test_rw_group FREED\n"));
    EXPECT_FALSE(de_zanvo_RWLock::free(nullptr));

    xnu::lockFailNext(xnu::LockObject::Group, 1);
    de_zanvo_lock_group_handle* groupless = de_zanvo_Mutex::init("refused_group");
    ASSERT_NE(groupless, nullptr) << "the record comes back also without a group";
    EXPECT_EQ(groupless->group, nullptr);
    {
        de_zanvo_Mutex m(groupless);
        EXPECT_FALSE(m.lock());
        de_zanvo_RWLock rw(groupless);
        EXPECT_FALSE(rw.writeLock());
        de_zanvo_RWLock none(nullptr);
        EXPECT_FALSE(none.readLock());
    }
    EXPECT_TRUE(de_zanvo_Mutex::free(groupless));
}

TEST(LockWrapperTest, MutexLocksAndNameIsCutTo99) {
    std::string longName(150, 'n');
    long groups = xnu::liveLockGroups();
    de_zanvo_lock_group_handle* h = de_zanvo_Mutex::init(longName.c_str());
    EXPECT_EQ(std::strlen(h->name), 99u);
    {
        de_zanvo_Mutex m(h);
        EXPECT_TRUE(m.lock());
        EXPECT_TRUE(m.unlock());
    }
    de_zanvo_Mutex::free(h);
    EXPECT_EQ(xnu::liveLockGroups(), groups);
}

// ---- de_zanvo_llist ---------------------------------------------------------------------------

namespace {
int same_int(const void* element, const void* needle) {
    return *static_cast<const int*>(element) == *static_cast<const int*>(needle) ? 0 : 1;
}
}  // namespace

TEST(LlistTest, NewElem_BoundOf127) {
    de_zanvo_llist list;
    std::vector<int> values(128);
    for (int i = 0; i < 127; ++i) {
        values[i] = i;
        ASSERT_EQ(list.new_elem(&values[i]), 0);
    }
    EXPECT_EQ(list.new_elem(&values[127]), ENOBUFS);
    EXPECT_EQ(list.count(), 127);
    EXPECT_EQ(list.current(), &values[126]) << "the cursor stays on the newest element";
    int needle = 127;
    EXPECT_EQ(list.find_elem(&needle, same_int), nullptr);
}

TEST(LlistTest, Search_NewestFirstThenOutwardFromTheCursor) {
    struct Tagged {
        int key;
        int id;
    } items[] = {{1, 0}, {2, 1}, {1, 2}, {3, 3}, {1, 4}};
    auto same_key = [](const void* element, const void* needle) {
        return static_cast<const Tagged*>(element)->key == *static_cast<const int*>(needle) ? 0 : 1;
    };
    de_zanvo_llist list;
    for (auto& item : items)
        list.new_elem(&item);
    int one = 1;
    EXPECT_EQ(static_cast<Tagged*>(list.find_elem(&one, same_key))->id, 4);
    // Cursor on id 3 (key 3): its older neighbour id 2 is tried before its newer one id 4.
    list.prev();
    EXPECT_EQ(static_cast<Tagged*>(list.find_elem(&one, same_key))->id, 2);
    // Cursor on id 1: older id 0 and newer id 2 both match; the older one comes first.
    list.prev();
    list.prev();
    EXPECT_EQ(static_cast<Tagged*>(list.current())->id, 1);
    EXPECT_EQ(static_cast<Tagged*>(list.find_elem(&one, same_key))->id, 0);
    EXPECT_EQ(static_cast<Tagged*>(list.next())->id, 2);
    EXPECT_EQ(list.next(), &items[3]);
    EXPECT_EQ(list.next(), &items[4]);
    EXPECT_EQ(list.next(), nullptr) << "no newer neighbour: the cursor stays";
    EXPECT_EQ(list.current(), &items[4]);
}

TEST(LlistTest, Remove_MovesTheCursorOlderOrNewer) {
    int a = 1, b = 2, c = 3;
    de_zanvo_llist list;
    list.new_elem(&a);
    list.new_elem(&b);
    list.new_elem(&c);
    EXPECT_EQ(list.remove_elem(&b, same_int), &b);
    EXPECT_EQ(list.current(), &c) << "removing another element leaves the cursor";
    EXPECT_EQ(list.remove_elem(), &c);
    EXPECT_EQ(list.current(), &a);
    int none = 9;
    EXPECT_EQ(list.remove_elem(&none, same_int), nullptr);
    EXPECT_EQ(list.remove_elem(static_cast<de_zanvo_list_node*>(nullptr)), nullptr);
    list.new_elem(&b);
    list.prev();
    EXPECT_EQ(list.remove_elem(list.find(&a, same_int)), &a);
    EXPECT_EQ(list.current(), &b) << "no older neighbour: the cursor goes to the newer one";
    EXPECT_EQ(list.remove_elem(), &b);
    EXPECT_EQ(list.remove_elem(), nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.current(), nullptr);
}

// ---- de_zanvo_Utils ---------------------------------------------------------------------------

TEST(UtilsTest, MatchPaths_ByteOrPrefixIgnoringTrailingSlashes) {
    struct Case {
        const char* dir;
        const char* path;
        bool matches;
    } cases[] = {
        {"/a/b/", "/a/b", true},    {"/a/b", "/a/bc/file", true},
        {"/a/bc", "/a/b", false},   {"/", "/anything", true},
        {"", "/x", true},           {"/a/b", "/a/b/c", true},
        {"/A/b", "/a/b/c", false},  {"/a/b//", "/a/b", true},
        {"/a/b/c", "/a/b/", false}, {"/usr/local", "/usr/lib", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(de_zanvo_Utils::match_paths(c.dir, c.path) == 0, c.matches)
            << c.dir << " vs " << c.path;
    EXPECT_EQ(de_zanvo_Utils::match_paths(nullptr, "/a"), -1);
    EXPECT_EQ(de_zanvo_Utils::match_paths("/a", nullptr), -1);
    EXPECT_EQ(my_paths_matcher("/a", "/ab"), 0);
    EXPECT_NE(my_str_matcher("/a", "/ab"), 0);
    EXPECT_EQ(my_str_matcher("/a", "/a"), 0);
}

TEST(UtilsTest, IsSubdir_StopsAtEofOrNull) {
    const char* const eof_list[] = {"/one", "/two/", "eof", "/three", nullptr};
    const char* const null_list[] = {"/one", nullptr};
    const char* const empty_list[] = {nullptr};
    EXPECT_STREQ(de_zanvo_Utils::is_subdir("/two/x", eof_list), "/two/");
    EXPECT_EQ(de_zanvo_Utils::is_subdir("/three/x", eof_list), nullptr);
    EXPECT_STREQ(de_zanvo_Utils::is_subdir("/one", null_list), "/one");
    EXPECT_EQ(de_zanvo_Utils::is_subdir("/one", empty_list), nullptr);
    EXPECT_EQ(de_zanvo_Utils::is_subdir(nullptr, eof_list), nullptr);
}

TEST(UtilsTest, IntAsStrAndBack) {
    struct Case {
        int value;
        const char* text;
    } cases[] = {{-120, "-120"},
                 {0, "0"},
                 {7, "7"},
                 {100, "100"},
                 {2147483647, "2147483647"},
                 {-2147483647 - 1, "-2147483648"}};
    for (const auto& c : cases) {
        char buf[12];
        ASSERT_EQ(de_zanvo_Utils::int_as_str(c.value, buf), 0);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(de_zanvo_Utils::str_as_int(c.text), c.value);
    }
    EXPECT_EQ(de_zanvo_Utils::int_as_str(5, nullptr), -1);
    for (const char* bad : {"", "-", "12a", " 1", "+3", "1-"})
        EXPECT_EQ(de_zanvo_Utils::str_as_int(bad), 0) << bad;
}

TEST(UtilsTest, CopyStrAndReverse) {
    char dst[4];
    EXPECT_TRUE(de_zanvo_Utils::copy_str("abcdef", dst, sizeof(dst)));
    EXPECT_STREQ(dst, "abc");
    EXPECT_FALSE(de_zanvo_Utils::copy_str(nullptr, dst, sizeof(dst)));
    EXPECT_FALSE(de_zanvo_Utils::copy_str("x", dst, 0));
    char rev[8];
    EXPECT_EQ(de_zanvo_Utils::str_reverse("abc", rev), 0);
    EXPECT_STREQ(rev, "cba");
    EXPECT_EQ(de_zanvo_Utils::str_reverse(nullptr, rev), -1);
    EXPECT_TRUE(de_zanvo_Utils::isNumericChar('0'));
    EXPECT_FALSE(de_zanvo_Utils::isNumericChar('a'));
}

// ---- de_zanvo_AtomicPath ----------------------------------------------------------------------

TEST(AtomicPathTest, KeepsAtMostItsLengthAndCopiesWhole) {
    de_zanvo_AtomicPath path(7, "0");
    char out[32];
    path.get(out, sizeof(out));
    EXPECT_STREQ(out, "0");
    path.set("/abcdefghij");
    path.get(out, sizeof(out));
    EXPECT_STREQ(out, "/abcdef");
    path.get(out, 4);
    EXPECT_STREQ(out, "/ab");
    path.set("");
    EXPECT_TRUE(path.isEmpty());
}

// ---- vnode helpers ----------------------------------------------------------------------------

class VnodeHelpersTest : public ::testing::Test {
protected:
    void SetUp() override { tag = OSMalloc_Tagalloc("test.vnode", OSMT_DEFAULT); }
    void TearDown() override {
        EXPECT_EQ(xnu::osmallocOutstanding(tag), 0);
        OSMalloc_Tagfree(tag);
    }
    std::string action(kauth_action_t a, bool dir) {
        char* out = nullptr;
        int len = 0;
        EXPECT_EQ(CreateVnodeActionString(a, dir, &out, &len, tag), 0);
        std::string text = out ? out : "<null>";
        EXPECT_EQ(len, static_cast<int>(text.size()) + 1);
        if (out)
            OSFree(out, len, tag);
        return text;
    }
    OSMallocTag tag = nullptr;
};

TEST_F(VnodeHelpersTest, ActionString_NamesInTableOrderUnnamedBitsInHex) {
    struct Case {
        kauth_action_t action;
        bool dir;
        const char* text;
    } cases[] = {
        {kauth_action_t(0x8000000A), false, "READ_DATA|EXECUTE|ACCESS"},
        {0x6, true, "LIST_DIRECTORY|ADD_FILE"},
        {0x6, false, "READ_DATA|WRITE_DATA"},
        {0x4002, false, "READ_DATA|0x00004000"},
        {0x4000, false, "0x00004000"},
        {0x30, true, "DELETE|ADD_SUBDIRECTORY"},
        {kauth_action_t(0xC0000000), false, "ACCESS|NOIMMUTABLE"},
        {0x1, false, "0x00000001"},
        {0, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(action(c.action, c.dir), c.text) << std::hex << c.action;
}

TEST_F(VnodeHelpersTest, ActionString_AllocationFailureReportsTheNeededSize) {
    char* out = reinterpret_cast<char*>(1);
    int len = 0;
    xnu::osmallocFailNext(1);
    EXPECT_EQ(CreateVnodeActionString(0x6, false, &out, &len, tag), ENOMEM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, static_cast<int>(std::strlen("READ_DATA|WRITE_DATA")) + 1);
}

TEST_F(VnodeHelpersTest, VnodePath_BuiltFailedOrNotAllocated) {
    vnode_t vp = xnu::makeVnode("/Users/a/file.txt", VREG);
    vnode_t nopath = xnu::makeVnode(nullptr, VREG);
    char* out = nullptr;
    EXPECT_EQ(CreateVnodePath(vp, &out, tag), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "/Users/a/file.txt");
    EXPECT_EQ(xnu::osmallocOutstanding(tag), kVnodePathSize);
    OSFree(out, kVnodePathSize, tag);

    out = nullptr;
    EXPECT_NE(CreateVnodePath(nopath, &out, tag), 0);
    EXPECT_NE(out, nullptr) << "the buffer is handed out also when the path fails";
    OSFree(out, kVnodePathSize, tag);

    char sentinel = 0;
    out = &sentinel;
    EXPECT_EQ(CreateVnodePath(nullptr, &out, tag), 0);
    EXPECT_EQ(out, &sentinel);

    xnu::osmallocFailNext(1);
    EXPECT_EQ(CreateVnodePath(vp, &out, tag), ENOMEM);
    EXPECT_EQ(out, nullptr);
    xnu::releaseVnode(vp);
    xnu::releaseVnode(nopath);
}
