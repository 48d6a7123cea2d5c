// The camera pool, from inside: slots, name matching over 15 characters, and
// the listing that an add prints.
#include "cameras/pool.h"

#include "idlhost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

tPvHandle handle(int n) {
    return reinterpret_cast<tPvHandle>(uintptr_t(0x1000 + n));
}

class Pool : public ::testing::Test {
  protected:
    void SetUp() override {
        idlhost::reset();
        poolInit();
    }
    void TearDown() override { idlhost::reset(); }
    // Fills slots 0..n-1 with names "cam0", "cam1", ... and forgets the listing.
    static void fill(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(poolAdd(("cam" + std::to_string(i)).c_str(), handle(i)), 0);
        idlhost::clearMessages();
    }
};

TEST_F(Pool, FirstAddTakesSlotZeroQuietly) {
    EXPECT_EQ(poolAdd("10.0.0.1", handle(1)), 0);
    EXPECT_TRUE(idlhost::texts().empty());
    EXPECT_EQ(poolFind("10.0.0.1"), handle(1));
    EXPECT_EQ(poolFind("10.0.0.2"), nullptr);
}

TEST_F(Pool, AddListsTheOccupiedSlotsBelowTheFirstFreeOne) {
    fill(4);
    poolRemove("cam3");
    EXPECT_EQ(poolAdd("new", handle(9)), 0);
    EXPECT_EQ(idlhost::texts(),
              (std::vector<std::string>{"Pool 0 -> cam0", "Pool 1 -> cam1", "Pool 2 -> cam2"}));

    idlhost::clearMessages();
    poolRemove("cam1");
    EXPECT_EQ(poolAdd("again", handle(10)), 0);
    EXPECT_EQ(idlhost::texts(), (std::vector<std::string>{"Pool 0 -> cam0"}));
    EXPECT_EQ(poolFind("again"), handle(10));
}

TEST_F(Pool, FullPoolListsAllFiftyAndStoresNothing) {
    fill(kPoolSlots);
    EXPECT_EQ(poolAdd("one more", handle(99)), -1);
    auto texts = idlhost::texts();
    ASSERT_EQ(texts.size(), 50u);
    EXPECT_EQ(texts.front(), "Pool 0 -> cam0");
    EXPECT_EQ(texts.back(), "Pool 49 -> cam49");
    EXPECT_EQ(poolFind("one more"), nullptr);
}

TEST_F(Pool, NamePresentIsRefusedWithoutAListing) {
    fill(3);
    EXPECT_EQ(poolAdd("cam2", handle(7)), -2);
    EXPECT_TRUE(idlhost::texts().empty());
    EXPECT_EQ(poolFind("cam2"), handle(2));
}

TEST_F(Pool, NamesMatchOverTheirFirstFifteenCharacters) {
    const char *twenty = "192.168.100.200abcde";
    ASSERT_EQ(poolAdd(twenty, handle(1)), 0);
    for (const char *same : {"192.168.100.200", "192.168.100.200abcde", "192.168.100.200zz"}) {
        EXPECT_EQ(poolFind(same), handle(1)) << same;
        EXPECT_EQ(poolAdd(same, handle(2)), -2) << same;
    }
    EXPECT_EQ(poolFind("192.168.100.20"), nullptr);

    ASSERT_EQ(poolAdd("255.255.255.255", handle(3)), 0); // exactly 15: stored whole
    idlhost::clearMessages();
    poolAdd("x", handle(4));
    EXPECT_EQ(idlhost::texts()[0], "Pool 0 -> 192.168.100.200");
    EXPECT_EQ(idlhost::texts()[1], "Pool 1 -> 255.255.255.255");

    poolRemove("192.168.100.200-anything");
    EXPECT_EQ(poolFind(twenty), nullptr);
    EXPECT_EQ(poolFind("255.255.255.255"), handle(3));
}

// The empty text matches free slots, so it finds nothing while a free slot
// comes first, and it can be stored like any name.
TEST_F(Pool, EmptyTextMatchesFreeSlotsToo) {
    fill(2);
    poolRemove("cam0");
    EXPECT_EQ(poolFind(""), nullptr);
    EXPECT_EQ(poolAdd("", handle(5)), 0); // into slot 0
    EXPECT_EQ(poolFind(""), handle(5));
    poolRemove("cam1"); // slot 1 free, after slot 0
    EXPECT_EQ(poolFind(""), handle(5));
    poolRemove("");
    EXPECT_EQ(poolFind(""), nullptr);
    EXPECT_EQ(poolAdd("after", handle(6)), 0);
    EXPECT_TRUE(idlhost::texts().empty()); // it went to slot 0
}

TEST_F(Pool, RemovingAnAbsentNameChangesNothing) {
    fill(2);
    poolRemove("cam7");
    EXPECT_EQ(poolFind("cam0"), handle(0));
    EXPECT_EQ(poolFind("cam1"), handle(1));
    EXPECT_TRUE(idlhost::texts().empty());
}

} // namespace
