// Time range conversion of a recording group against the scripted indexer
// service: the removed duration added to and taken from the relative times,
// the range, order and removed-data checks with their exact messages (and
// that nothing is sent then), one-ended ranges, failed calls and replies
// that do not decode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/recordingentry-private.h"
#include "recindexer-dbus.h"
#include "recindexer-navigation.h"
#include "recindexer-recordingentry.h"
#include "recindexer.h"
#include "support/indexer_service.h"
#include "support/log_capture.h"

namespace {

using rectest::LogCapture;
using rectest::ScriptedIndexerService;

// These names both select the scripted answer and look up the recorded calls, so the two uses
// cannot drift apart.
constexpr const char *kRelativeMethod = "GetRecordingGroupRelativeTimeFromUTC";
constexpr const char *kUtcMethod = "GetRecordingGroupUTCFromRelativeTime";

// 2024-03-01T10:00:00Z
constexpr glong kTen = 1709287200;
// Stands for a missing end of a range, in the arguments as well as in the outputs.
constexpr GTimeVal kInvalid = {-1, -1};
// Outputs that a failure must leave alone.
constexpr GTimeVal kUntouched = {7, 7};

// Offsets may be negative: at(-1, 999999) is one microsecond before 10:00.
GTimeVal at(glong seconds, glong usec = 0) { return {kTen + seconds, usec}; }
GTimeVal rel(glong seconds, glong usec = 0) { return {seconds, usec}; }

// The GLib function can return NULL for a time it cannot express, which becomes an empty string
// here. The text is copied into the result before g_autofree releases it.
std::string iso(GTimeVal t) {
  g_autofree gchar *text = g_time_val_to_iso8601(&t);
  return text ? text : "";
}

// Gives GTimeVal, which has no comparison of its own, a form that EXPECT_EQ can compare and print.
// The microseconds are not padded, so {3600, 1} gives "3600.1": read it as two fields, not as a
// decimal number.
std::string show(GTimeVal t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_usec); }

// The form GDBus gives the message of a remote error: a fixed prefix, the error name, then the
// text sent by the service.
std::string dbus_text(const std::string &message) {
  return std::string("GDBus.Error:") + ScriptedIndexerService::kErrorFailed + ": " + message;
}

// Seconds are 64-bit and microseconds 32-bit on the bus. g_variant_new takes variable arguments,
// so the casts must match the widths in the format string exactly.
GVariant *relative_reply(GTimeVal from, GTimeVal to) {
  return g_variant_new("(xixi)", static_cast<gint64>(from.tv_sec), static_cast<gint32>(from.tv_usec),
                       static_cast<gint64>(to.tv_sec), static_cast<gint32>(to.tv_usec));
}

// Only the start may be missing, and is then sent as an empty string. The end is converted
// unchecked, so pass a valid one.
GVariant *utc_reply(GTimeVal from, GTimeVal to) {
  return rectest::strings_reply({rec_indexer_valid_time(from) ? iso(from) : "", iso(to)});
}

using EntryPtr = std::unique_ptr<RecordingEntry, decltype(&g_object_unref)>;

// A group entry from 10:00 (to 11:00 unless open) whose removed blocks
// lasted `removed`.
EntryPtr group_entry(GTimeVal removed = rel(0), bool open = false, const char *group = "grp") {
  const GTimeVal start = at(0), stop = at(3600);
  // "rec1" and "disk1" come back in the expected requests and messages below.
  EntryPtr e(recording_entry_new("rec1", "disk1", &start), g_object_unref);
  {
    // The inner braces release the mutex before the calls that follow.
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
    e->write_metafile = FALSE;
  }
  // Passing a null group leaves a plain recording, which the conversions refuse.
  if (group) recording_entry_add_to_recording_group(e.get(), group);
  if (!open) {
    // EXPECT is required here: ASSERT contains a plain return and does not compile in a function
    // that returns a value.
    EXPECT_TRUE(recording_entry_set_recording_stop_time(e.get(), &stop));
  }
  if (removed.tv_sec != 0 || removed.tv_usec != 0) {
    // A block of that length, deleted by the indexer.
    GTimeVal block_start = at(0), block_stop = at(removed.tv_sec, removed.tv_usec);
    {
      g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&e->mutex);
      // The block starts with the recording, so rel(90) makes it run from 10:00:00 to 10:01:30.
      // The call is made with the mutex held, as its _locked suffix asks.
      recording_entry_new_block_full_locked(e.get(), nullptr, nullptr, "gone", "disk1", nullptr, &block_start,
                                            &block_stop);
    }
    // Adding the block is not enough: removing it is what makes its length count as removed
    // duration.
    EXPECT_TRUE(recording_entry_remove_block(e.get(), "gone"));
  }
  return e;
}

class ConvertRangeTest : public testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body, but googletest still runs TearDown.
    ASSERT_TRUE(service_.start());
    gdbus_holder_initialize();
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, so the service is still running while the holder is shut
    // down.
    gdbus_holder_deinitialize();
    service_.stop();
  }

  // The arguments of the one call of method since the last clear; empty
  // when there was none.
  std::string sent(const char *method) {
    const auto calls = service_.calls(method);
    // More than one call fails the test but does not stop it. Tests that make several calls of one
    // method must therefore use clear_calls in between.
    EXPECT_LE(calls.size(), 1u);
    return calls.empty() ? std::string() : calls[0].args;
  }

  ScriptedIndexerService service_;
};

TEST_F(ConvertRangeTest, RemovedDurationIsAddedToAnswersAndTakenFromQuestions) {
  struct Case {
    GTimeVal removed;
    GTimeVal indexer_from, indexer_to;  // the indexer's relative range
    GTimeVal entry_from, entry_to;      // the same range as the entry counts it
  };
  // Entry time is indexer time plus the removed duration. The last row needs a carry: 10.500000 +
  // 90.600000 = 101.100000, and 20 + 90.600000 = 110.600000. The way back needs a borrow:
  // 101.100000 - 90.600000 = 10.500000.
  const Case cases[] = {
      {rel(0), rel(10), rel(20), rel(10), rel(20)},
      {rel(90), rel(10), rel(20), rel(100), rel(110)},
      {rel(90, 600000), rel(10, 500000), rel(20), rel(101, 100000), rel(110, 600000)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("removed " + show(c.removed));
    EntryPtr e = group_entry(c.removed);
    service_.clear_calls();
    // The scripted answer has no relation to the UTC range asked for, so the outputs can only come
    // from the answer and the removed duration.
    service_.set_reply(kRelativeMethod, relative_reply(c.indexer_from, c.indexer_to));
    GTimeVal from = kUntouched, to = kUntouched;
    GError *error = nullptr;
    ASSERT_TRUE(rec_indexer_recording_entry_convert_range_from_utc(e.get(), at(60), at(120), &from, &to, &error))
        << error->message;
    // UTC times travel as ISO 8601 text and are sent unshifted; only relative times are corrected.
    EXPECT_EQ(sent(kRelativeMethod), "('grp', 'disk1', '" + iso(at(60)) + "', '" + iso(at(120)) + "')");
    EXPECT_EQ(show(from), show(c.entry_from));
    EXPECT_EQ(show(to), show(c.entry_to));

    // The second half feeds the entry's times back in and expects the question to carry the
    // indexer's times again.
    service_.set_reply(kUtcMethod, utc_reply(at(60), at(120)));
    from = to = kUntouched;
    ASSERT_TRUE(rec_indexer_recording_entry_convert_range_to_utc(e.get(), c.entry_from, c.entry_to, &from, &to,
                                                                 &error))
        << error->message;
    // The printed GVariant marks 64-bit numbers with "int64" and leaves 32-bit ones bare, hence
    // the prefix on the seconds only.
    EXPECT_EQ(sent(kUtcMethod), "('grp', 'disk1', int64 " + std::to_string(c.indexer_from.tv_sec) + ", " +
                                std::to_string(c.indexer_from.tv_usec) + ", int64 " +
                                std::to_string(c.indexer_to.tv_sec) + ", " + std::to_string(c.indexer_to.tv_usec) +
                                ")");
    EXPECT_EQ(show(from), show(at(60)));
    EXPECT_EQ(show(to), show(at(120)));
  }
}

TEST_F(ConvertRangeTest, RelativeTimesWithinRemovedDataAreRefused) {
  EntryPtr e = group_entry(rel(90));
  struct Case {
    GTimeVal from, to;
    const char *sent;  // nullptr: refused with code 3
  };
  // With 90 seconds removed, 89.999999 is refused at either end, even when the other end is
  // missing. Exactly 90 is accepted and sent as 0. A missing end is not compared: it passes
  // through as -1, -1 although that is less than 90.
  const Case cases[] = {
      {rel(89, 999999), rel(100), nullptr},
      {kInvalid, rel(89, 999999), nullptr},
      {rel(89, 999999), kInvalid, nullptr},
      {rel(90), rel(100), "('grp', 'disk1', int64 0, 0, int64 10, 0)"},
      {kInvalid, rel(90), "('grp', 'disk1', int64 -1, -1, int64 0, 0)"},
  };
  // Set for the refused rows too, so that those cannot fail merely for want of an answer.
  service_.set_reply(kUtcMethod, utc_reply(at(0), at(10)));
  for (const Case &c : cases) {
    SCOPED_TRACE(show(c.from) + " " + show(c.to));
    service_.clear_calls();
    GTimeVal from = kUntouched, to = kUntouched;
    GError *error = nullptr;
    const gboolean ok = recording_entry_convert_range_to_utc(e.get(), c.from, c.to, &from, &to, &error);
    if (c.sent) {
      ASSERT_TRUE(ok) << error->message;
      EXPECT_EQ(sent(kUtcMethod), c.sent);
      continue;
    }
    ASSERT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_REMOVED_DATA));
    EXPECT_STREQ(error->message, "Requested duration is within removed data");
    g_error_free(error);
    // The outputs still hold the marker values, so the refusal wrote nothing to them.
    EXPECT_EQ(show(from), show(kUntouched));
    EXPECT_EQ(show(to), show(kUntouched));
    EXPECT_EQ(sent(kUtcMethod), "");
  }
}

TEST_F(ConvertRangeTest, RangeChecksComeBeforeTheIndexer) {
  enum Direction { kFromUtc, kToUtc };
  struct Case {
    Direction direction;
    bool open;  // the recording has no stop time
    GTimeVal from, to;
    int code;  // 0: sent to the indexer
    const char *message;
  };
  // The closed entry runs from 10:00 to 11:00 and both limits are inclusive: at(0) and at(3600)
  // are sent, one microsecond outside either is refused. Equal ends are a valid range. Without a
  // stop time there is no upper limit, so at(999999) passes.
  const Case cases[] = {
      {kFromUtc, false, kInvalid, kInvalid, 1, "Invalid time value"},
      {kToUtc, false, kInvalid, kInvalid, 1, "Invalid time value"},
      {kFromUtc, false, at(20), at(10), 2, "To time is before from time"},
      {kToUtc, false, rel(20), rel(10), 2, "To time is before from time"},
      {kFromUtc, false, at(20), at(20), 0, nullptr},
      {kFromUtc, false, kInvalid, at(-1, 999999), 2, "To time is before recording start time."},
      {kFromUtc, false, kInvalid, at(0), 0, nullptr},
      {kFromUtc, false, at(3600), kInvalid, 0, nullptr},
      {kFromUtc, false, at(3600, 1), kInvalid, 2, "From time is after recording stop time."},
      {kFromUtc, true, at(999999), kInvalid, 0, nullptr},
      {kToUtc, false, rel(0), kInvalid, 0, nullptr},
  };
  // Both directions get a valid answer, so a row with code 0 can fail only through the checks made
  // before the call.
  service_.set_reply(kRelativeMethod, relative_reply(rel(1), rel(2)));
  service_.set_reply(kUtcMethod, utc_reply(at(1), at(2)));
  EntryPtr closed = group_entry(), open = group_entry(rel(0), true);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.direction == kFromUtc ? "from UTC " : "to UTC ") + show(c.from) + " " + show(c.to));
    service_.clear_calls();
    RecordingEntry *e = c.open ? open.get() : closed.get();
    GTimeVal from = kUntouched, to = kUntouched;
    GError *error = nullptr;
    const gboolean ok = c.direction == kFromUtc
                            ? recording_entry_convert_range_from_utc(e, c.from, c.to, &from, &to, &error)
                            : recording_entry_convert_range_to_utc(e, c.from, c.to, &from, &to, &error);
    if (c.code == 0) {
      EXPECT_TRUE(ok) << error->message;
      // Called without a method name, so a stray call of any other method would be counted too.
      EXPECT_EQ(service_.calls().size(), 1u);
      continue;
    }
    ASSERT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, c.code)) << error->code;
    EXPECT_STREQ(error->message, c.message);
    g_error_free(error);
    EXPECT_TRUE(service_.calls().empty());
    // From UTC clears its outputs first; to UTC leaves them alone.
    const GTimeVal expected = c.direction == kFromUtc ? kInvalid : kUntouched;
    EXPECT_EQ(show(from), show(expected));
    EXPECT_EQ(show(to), show(expected));
  }
}

TEST_F(ConvertRangeTest, OneEndedRangesKeepTheMissingEndInvalid) {
  EntryPtr e = group_entry(rel(90));
  GError *error = nullptr;
  GTimeVal from = kUntouched, to = kUntouched;

  // Only the valid end is shifted: 5 + 90 = 95, while the missing one stays -1, -1 and does not
  // turn into 89.
  service_.set_reply(kRelativeMethod, relative_reply(rel(5), kInvalid));
  ASSERT_TRUE(recording_entry_convert_range_from_utc(e.get(), at(60), kInvalid, &from, &to, &error));
  // A missing end is sent as an empty string in this direction.
  EXPECT_EQ(sent(kRelativeMethod), "('grp', 'disk1', '" + iso(at(60)) + "', '')");
  EXPECT_EQ(show(from), show(rel(95)));
  EXPECT_EQ(show(to), show(kInvalid));

  // Needed because sent() accepts a single call of a method, and the same method is called again
  // below.
  service_.clear_calls();
  service_.set_reply(kRelativeMethod, relative_reply(kInvalid, rel(7)));
  ASSERT_TRUE(recording_entry_convert_range_from_utc(e.get(), kInvalid, at(60), &from, &to, &error));
  EXPECT_EQ(sent(kRelativeMethod), "('grp', 'disk1', '', '" + iso(at(60)) + "')");
  EXPECT_EQ(show(from), show(kInvalid));
  EXPECT_EQ(show(to), show(rel(97)));

  // No clearing is needed here: calls are looked up by method, and this is the first question to
  // the other one.
  service_.set_reply(kUtcMethod, utc_reply(kInvalid, at(30)));
  ASSERT_TRUE(recording_entry_convert_range_to_utc(e.get(), kInvalid, rel(100), &from, &to, &error));
  // Here a missing end travels as -1, -1 instead of an empty string, and the valid one is reduced:
  // 100 - 90 = 10.
  EXPECT_EQ(sent(kUtcMethod), "('grp', 'disk1', int64 -1, -1, int64 10, 0)");
  EXPECT_EQ(show(from), show(kInvalid));
  EXPECT_EQ(show(to), show(at(30)));
}

TEST_F(ConvertRangeTest, FailedCallGivesTheDbusTextAndOneInfoLine) {
  EntryPtr e = group_entry(rel(90));
  service_.set_error(kRelativeMethod, "indexer down");
  service_.set_error(kUtcMethod, "indexer down");
  const std::string text = dbus_text("indexer down");
  struct Case {
    bool from_utc;
    std::string log;
    // From UTC clears its outputs before asking, so they end up invalid; to UTC writes them only
    // on success.
    GTimeVal outputs;  // as the failure leaves them
  };
  const Case cases[] = {
      {true, "Could not get relative time from DBus for grp. " + text, kInvalid},
      {false, "Could not get UTC time from DBus for grp. " + text, kUntouched},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.log);
    // Created anew for each row, so the line counts below start from zero.
    LogCapture cap;
    GTimeVal from = kUntouched, to = kUntouched;
    GError *error = nullptr;
    // The relative times lie beyond the 90 removed seconds. Smaller ones would be refused before
    // the indexer was asked, and the failed call would not be reached.
    const gboolean ok = c.from_utc ? recording_entry_convert_range_from_utc(e.get(), at(0), at(10), &from, &to, &error)
                                   : recording_entry_convert_range_to_utc(e.get(), rel(100), rel(110), &from, &to,
                                                                          &error);
    ASSERT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_INDEXER));
    // The caller gets the D-Bus text alone; the "Could not get" part with the group name goes only
    // to the log.
    EXPECT_EQ(error->message, text);
    g_error_free(error);
    EXPECT_EQ(cap.count(G_LOG_LEVEL_INFO, c.log), 1u) << cap.dump();
    // Together with the line above: the expected line was logged once, and no other info line
    // beside it.
    EXPECT_EQ(cap.count_level(G_LOG_LEVEL_INFO), 1u) << cap.dump();
    EXPECT_EQ(show(from), show(c.outputs));
    EXPECT_EQ(show(to), show(c.outputs));
  }
}

TEST_F(ConvertRangeTest, UndecodableRepliesAreIndexerErrors) {
  EntryPtr e = group_entry();
  struct Case {
    bool from_utc;
    GVariant *reply;
    const char *message;
  };
  // Each direction gets one reply with the wrong types and one with too few fields: text in place
  // of numbers, three numbers instead of four, numbers in place of text, one string instead of
  // two.
  const Case cases[] = {
      {true, rectest::strings_reply({"a", "b", "c", "d"}),
       "Failed to parse response from GetRecordingGroupRelativeTimeFromUTC"},
      {true, g_variant_new("(xix)", G_GINT64_CONSTANT(1), 2, G_GINT64_CONSTANT(3)),
       "Failed to parse response from GetRecordingGroupRelativeTimeFromUTC"},
      {false, relative_reply(rel(1), rel(2)), "Failed to parse response from GetRecordingGroupUTCFromRelativeTime"},
      {false, rectest::strings_reply({iso(at(0))}), "Failed to parse response from GetRecordingGroupUTCFromRelativeTime"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    service_.set_reply(c.from_utc ? kRelativeMethod : kUtcMethod, c.reply);
    GTimeVal from = kUntouched, to = kUntouched;
    GError *error = nullptr;
    // Nothing was removed from this entry, so rel(1) passes the removed-data check and the reply
    // is what fails.
    const gboolean ok = c.from_utc ? recording_entry_convert_range_from_utc(e.get(), at(0), at(10), &from, &to, &error)
                                   : recording_entry_convert_range_to_utc(e.get(), rel(1), rel(2), &from, &to, &error);
    ASSERT_FALSE(ok);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_INDEXER));
    EXPECT_STREQ(error->message, c.message);
    g_error_free(error);
  }
}

TEST_F(ConvertRangeTest, PlainRecordingIsRefusedWithoutQuery) {
  EntryPtr plain = group_entry(rel(0), false, nullptr);
  GTimeVal from = kUntouched, to = kUntouched;
  GError *error = nullptr;
  EXPECT_FALSE(recording_entry_convert_range_from_utc(plain.get(), at(0), at(10), &from, &to, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_NOT_GROUP));
  EXPECT_STREQ(error->message, "Recording rec1 is not a recording group: it has no relative time");
  // Frees the error and also resets the pointer to null, which GLib requires before it is passed
  // to another call.
  g_clear_error(&error);
  // Even this refusal clears the outputs from UTC, while the other direction below leaves them
  // alone.
  EXPECT_EQ(show(from), show(kInvalid));
  from = to = kUntouched;
  EXPECT_FALSE(recording_entry_convert_range_to_utc(plain.get(), rel(0), rel(10), &from, &to, &error));
  EXPECT_TRUE(g_error_matches(error, RECORDING_ENTRY_ERROR, RECORDING_ENTRY_ERROR_NOT_GROUP));
  g_clear_error(&error);
  EXPECT_EQ(show(from), show(kUntouched));
  EXPECT_TRUE(service_.calls().empty());

  // Missing arguments: GLib's precondition warning, nothing else.
  LogCapture cap;
  EXPECT_FALSE(recording_entry_convert_range_from_utc(nullptr, at(0), at(10), &from, &to, &error));
  EXPECT_FALSE(recording_entry_convert_range_to_utc(plain.get(), rel(0), rel(10), nullptr, &to, &error));
  // A failed precondition returns FALSE without setting an error, so callers cannot rely on error
  // being set whenever the result is FALSE.
  EXPECT_EQ(error, nullptr);
  // GLib prints the checked expression as written in the source, so renaming a parameter or
  // reordering the check changes this text.
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL, "recording_entry_convert_range_from_utc: assertion 'entry != NULL && "
                                            "relative_from != NULL && relative_to != NULL' failed"),
            1u)
      << cap.dump();
  EXPECT_EQ(cap.count(G_LOG_LEVEL_CRITICAL,
                      "recording_entry_convert_range_to_utc: assertion 'entry != NULL && from != NULL && to != NULL' "
                      "failed"),
            1u)
      << cap.dump();
  // Nothing cleared the calls in between, so this covers all four conversions of the test.
  EXPECT_TRUE(service_.calls().empty());
}

}  // namespace
