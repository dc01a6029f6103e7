// Time values: validity, differences, sums and adding microseconds.
#include <gtest/gtest.h>

#include "recindexer.h"
#include "support/log_capture.h"

namespace {

// Stores the fields as given, without carrying, so the tests can also build values out of range
// such as (0, 1000000).
GTimeVal tv(glong sec, glong usec) {
  GTimeVal t;
  t.tv_sec = sec;
  t.tv_usec = usec;
  return t;
}

::testing::AssertionResult same_time(const GTimeVal &expected, const GTimeVal &actual) {
  // Compares field by field and not by the time meant: (1, 0) and (0, 1000000) count as different,
  // so results must come out normalised.
  if (expected.tv_sec == actual.tv_sec && expected.tv_usec == actual.tv_usec) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected (" << expected.tv_sec << ", " << expected.tv_usec
                                       << "), got (" << actual.tv_sec << ", " << actual.tv_usec << ")";
}

const GTimeVal kInvalid = tv(-1, -1);

TEST(TimeVal, ValidityLimits) {
  struct Case {
    glong sec, usec;
    gboolean valid;
  };
  // Valid means seconds from 0 up and microseconds from 0 to 999999. The table takes the limits
  // and the values just past them, and G_MAXLONG shows that seconds have no lower ceiling.
  constexpr Case cases[] = {
      {0, 0, TRUE},        {0, 999999, TRUE},  {1700000000, 500000, TRUE}, {-1, 0, FALSE},
      {0, 1000000, FALSE}, {0, -1, FALSE},     {-1, -1, FALSE},            {G_MAXLONG, 0, TRUE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.valid, rec_indexer_valid_time(tv(c.sec, c.usec))) << c.sec << ", " << c.usec;
  }
}

TEST(TimeVal, SetInvalidAndZero) {
  GTimeVal t = tv(12, 34);
  rec_indexer_set_invalid_time(&t);
  EXPECT_TRUE(same_time(kInvalid, t));
  EXPECT_FALSE(rec_indexer_valid_time(t));
  rec_indexer_set_time_zero(&t);
  EXPECT_TRUE(same_time(tv(0, 0), t));
  EXPECT_TRUE(rec_indexer_valid_time(t));
}

TEST(TimeVal, Duration) {
  struct Case {
    GTimeVal a, b;
    gboolean ok;
    GTimeVal expected;
  };
  // The first row needs a borrow: 200000 - 500000 is -300000, so one second is taken and (1,
  // 700000) remains. An earlier first operand gives negative seconds and still succeeds, while an
  // operand out of range gives FALSE and the invalid time.
  const Case cases[] = {
      {tv(5, 200000), tv(3, 500000), TRUE, tv(1, 700000)},
      {tv(3, 0), tv(5, 0), TRUE, tv(-2, 0)},
      {tv(7, 999999), tv(7, 999999), TRUE, tv(0, 0)},
      {kInvalid, tv(3, 500000), FALSE, kInvalid},
      {tv(5, 200000), kInvalid, FALSE, kInvalid},
      {tv(5, 1000000), tv(3, 0), FALSE, kInvalid},
  };
  for (const Case &c : cases) {
    // Starts with a value that no row expects, so the function must write the result even when it
    // returns FALSE.
    GTimeVal out = tv(99, 99);
    EXPECT_EQ(c.ok, rec_indexer_compute_duration(c.a, c.b, &out))
        << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec << "." << c.b.tv_usec;
    EXPECT_TRUE(same_time(c.expected, out));
  }
}

TEST(TimeVal, Sum) {
  // 700000 + 500000 is 1200000, so one second is carried and (2, 200000) remains.
  GTimeVal acc = tv(1, 700000);
  EXPECT_TRUE(rec_indexer_sum_time_val(tv(0, 500000), &acc));
  EXPECT_TRUE(same_time(tv(2, 200000), acc));

  EXPECT_TRUE(rec_indexer_sum_time_val(tv(3, 100000), &acc));
  EXPECT_TRUE(same_time(tv(5, 300000), acc));

  GTimeVal invalid_acc = kInvalid;
  EXPECT_FALSE(rec_indexer_sum_time_val(tv(0, 500000), &invalid_acc));
  EXPECT_TRUE(same_time(kInvalid, invalid_acc));

  // An invalid operand on either side gives FALSE and leaves the accumulator as it was.
  EXPECT_FALSE(rec_indexer_sum_time_val(kInvalid, &acc));
  EXPECT_TRUE(same_time(tv(5, 300000), acc));
}

TEST(TimeVal, AddMicroseconds) {
  struct Case {
    GTimeVal start;
    gint64 microseconds;
    GTimeVal expected;
  };
  // Carries and borrows both ways: adding 600000 to (10, 400000) fills the second exactly and
  // gives (11, 0), while -1 on (10, 0) borrows a second and gives (9, 999999).
  const Case cases[] = {
      {tv(10, 0), -1, tv(9, 999999)},
      {tv(10, 600000), 2500000, tv(13, 100000)},
      {tv(10, 600000), -2500000, tv(8, 100000)},
      {tv(10, 600000), 0, tv(10, 600000)},
      {tv(10, 400000), 600000, tv(11, 0)},
      {tv(10, 0), -10000000, tv(0, 0)},
  };
  for (const Case &c : cases) {
    GTimeVal t = c.start;
    rec_indexer_time_val_add(&t, c.microseconds);
    EXPECT_TRUE(same_time(c.expected, t)) << "adding " << c.microseconds;
  }
}

TEST(TimeVal, AddToInvalidTimeIsAPreconditionFailure) {
  // Must exist before the call, so that the critical message is captured.
  rectest::LogCapture cap;
  GTimeVal t = kInvalid;
  rec_indexer_time_val_add(&t, 1000);
  EXPECT_TRUE(same_time(kInvalid, t));
  EXPECT_EQ(1u, cap.count(G_LOG_LEVEL_CRITICAL,
                          "rec_indexer_time_val_add: assertion 'rec_indexer_valid_time(*timeval)' failed"))
      << cap.dump();
  EXPECT_EQ(1u, cap.records().size()) << cap.dump();
}

// Extreme operands give meaningless results but no undefined behaviour
// (the sanitizer build aborts on any).
TEST(TimeVal, ExtremeOperandsStayDefined) {
  // G_MININT64 has no positive counterpart, so code that negated it would overflow. The amounts of
  // 999999 either way force a carry or borrow at the limits.
  const gint64 amounts[] = {G_MININT64, G_MAXINT64, G_MININT64 + 1, -999999, 999999};
  const GTimeVal starts[] = {tv(0, 0), tv(G_MAXLONG, 999999), tv(0, 999999)};
  for (const GTimeVal &start : starts) {
    for (gint64 amount : amounts) {
      GTimeVal t = start;
      rec_indexer_time_val_add(&t, amount);
    }
    GTimeVal acc = tv(G_MAXLONG, 999999);
    // TRUE even where the seconds pass G_MAXLONG: success depends on the operands being valid, not
    // on the sum fitting.
    EXPECT_TRUE(rec_indexer_sum_time_val(start, &acc));
    GTimeVal out;
    EXPECT_TRUE(rec_indexer_compute_duration(tv(0, 0), start, &out));
  }
  // -2^63 us is 9223372036854 s and 775808 us.
  GTimeVal t = tv(0, 0);
  rec_indexer_time_val_add(&t, G_MININT64);
  // Where glong has 32 bits these seconds do not fit, so only the range of the microseconds is
  // checked there.
  if constexpr (sizeof(glong) == 8) {
    // Division leaves -775808 us; borrowing one second turns that into 1000000 - 775808 = 224192
    // and lowers the seconds to -9223372036855.
    EXPECT_TRUE(same_time(tv(-9223372036855, 224192), t));
  }
  EXPECT_GE(t.tv_usec, 0);
  EXPECT_LT(t.tv_usec, 1000000);
}

}  // namespace
