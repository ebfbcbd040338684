// The socket inode set of the TCP count: each inode once, and every
// operation still right after the table has grown, been cleared, reserved
// for more or given back.
#include "platform/linux/inode_set.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvek::platform::linux_reader {
namespace {

TEST(InodeSet, HoldsEachInodeOnceAndKeepsWorkingAcrossGrowthClearReserveAndRelease) {
  InodeSet set;
  EXPECT_FALSE(set.contains(1));
  for (uint64_t i = 1; i <= 5000; ++i) set.insert(i * 3);
  set.insert(3);
  set.insert(0);
  EXPECT_EQ(set.size(), 5000u);
  EXPECT_TRUE(set.contains(3));
  EXPECT_TRUE(set.contains(15000));
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.contains(4));
  EXPECT_FALSE(set.contains(15003));
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(3));
  set.insert(UINT64_MAX);
  EXPECT_TRUE(set.contains(UINT64_MAX));

  // Reserving on a set that holds inodes keeps them.
  set.reserve(20000);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.contains(UINT64_MAX));
  for (uint64_t i = 1; i <= 20000; ++i) set.insert(i);
  EXPECT_EQ(set.size(), 20001u);
  EXPECT_TRUE(set.contains(20000));
  EXPECT_FALSE(set.contains(20001));

  set.release();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(1));
  set.insert(7);
  EXPECT_TRUE(set.contains(7));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace orvek::platform::linux_reader
