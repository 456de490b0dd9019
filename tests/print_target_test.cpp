// Printer keys and the recent print-id queue.
#include <gtest/gtest.h>

#include "print.hpp"

using namespace halvi;

// The lock key keeps the target text exactly as given. The result key lower-cases system names
// fully (Ä to ä) and keeps inner and outer blanks, except that a blank-only name becomes "sys:".
// Unsupported targets get an "x:" lock key and no result key.
TEST(PrintTarget, LockAndResultKeys) {
  struct Case {
    PrintTarget target;
    std::string lock_key;
    std::string result_key;
  };
  const Case cases[] = {
      {PrintTarget::network("192.168.1.50", 9100), "net:192.168.1.50:9100", "net:192.168.1.50:9100"},
      {PrintTarget::network("Printer.local", 9101), "net:Printer.local:9101", "net:Printer.local:9101"},
      {PrintTarget::network("", 0), "net::0", "net::0"},
      // Names are held as given: the lock keeps blanks and case, the result
      // key lower-cases (fully) but keeps the blanks.
      {PrintTarget::system(" Kitchen "), "sys: Kitchen ", "sys: kitchen "},
      {PrintTarget::system("KASSE-Ä"), "sys:KASSE-Ä", "sys:kasse-ä"},
      {PrintTarget::system(""), "sys:", "sys:"},
      {PrintTarget::system("  \t"), "sys:  \t", "sys:"},
      {PrintTarget::unsupported("lan"), "x:lan", ""},
      {PrintTarget::unsupported(""), "x:", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.target.lock_key(), c.lock_key);
    EXPECT_EQ(print::result_key(c.target), c.result_key) << c.lock_key;
  }
  // Case matters in lock keys, so jobs for "Kitchen" and "kitchen" take different locks.
  EXPECT_NE(PrintTarget::system("Kitchen").lock_key(), PrintTarget::system("kitchen").lock_key());
}

// The recent-id queue holds at most 500 ids and evicts the oldest first. A refused duplicate does
// not move: id-2 is refused, then re-adding id-1 evicts id-2 as the oldest.
TEST(RecentPrintIds, RefusesHeldIdsAndKeepsTheLast500) {
  RecentPrintIds ids;
  EXPECT_TRUE(ids.record_if_new("42"));
  EXPECT_FALSE(ids.record_if_new("42"));
  EXPECT_TRUE(ids.record_if_new("A"));
  EXPECT_TRUE(ids.record_if_new("a"));  // case-sensitive
  RecentPrintIds full;
  for (int i = 1; i <= 501; ++i) ASSERT_TRUE(full.record_if_new("id-" + std::to_string(i)));
  ASSERT_EQ(full.size(), 500u);
  EXPECT_FALSE(full.holds("id-1"));
  EXPECT_TRUE(full.holds("id-2"));
  EXPECT_TRUE(full.holds("id-501"));
  EXPECT_FALSE(full.record_if_new("id-2"));
  EXPECT_TRUE(full.record_if_new("id-1"));
  EXPECT_EQ(full.size(), 500u);
  EXPECT_FALSE(full.holds("id-2"));
  EXPECT_TRUE(full.holds("id-3"));
  EXPECT_TRUE(full.record_if_new("id-2"));
}
