// Recording and block identifiers, their storage paths, and the checks on
// outside text that becomes part of a path.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recindexer-utils.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "util/identifiers.h"

namespace {

using rectest::Barrier;
using UniqueText = std::unique_ptr<gchar, decltype(&g_free)>;

// Takes ownership of a string from the library and frees it with g_free. NULL becomes the visible
// text "<NULL>", so a failed call shows up as a mismatch instead of crashing the std::string
// constructor.
std::string take(gchar *text) {
  UniqueText owned(text, g_free);
  return owned ? std::string(owned.get()) : std::string("<NULL>");
}

GTimeVal at(glong sec) {
  GTimeVal t;
  t.tv_sec = sec;
  t.tv_usec = 123456;
  return t;
}

std::string recording_id(glong sec) {
  const GTimeVal t = at(sec);
  return take(utils_create_recording_id(&t));
}

std::string block_id(glong sec) {
  const GTimeVal t = at(sec);
  return take(utils_create_block_id(&t));
}

// The RRRR of "YYYYMMDD_hhmmss_RRRR...".
unsigned random_part(const std::string &id) { return static_cast<unsigned>(std::stoul(id.substr(16, 4), nullptr, 16)); }

// Sets TZ for the life of the object and puts the old value back.
class TimeZone {
 public:
  // The old value is copied into a string before set() runs, because the pointer from getenv may
  // no longer be valid once setenv has changed the variable.
  explicit TimeZone(const char *zone) {
    if (const char *old = std::getenv("TZ")) {
      saved_ = old;
    }
    set(zone);
  }
  ~TimeZone() {
    // An empty optional means TZ was not set at all, which differs from TZ set to an empty string,
    // so it is removed rather than set.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library reread the restored TZ, so that later tests do not go on with the zone
    // of this object.
    tzset();
  }
  // A copy would put the old value back a second time, possibly in the middle of another object's
  // life.
  TimeZone(const TimeZone &) = delete;
  TimeZone &operator=(const TimeZone &) = delete;

  // Only the environment changes: the library must notice by itself.
  static void set(const char *zone) { setenv("TZ", zone, 1); }

 private:
  std::optional<std::string> saved_;
};

// Stand-in for the network interface: an "eth0" with 02:00:00:AB:CD:EF, or
// one that cannot be read.
enum class Eth0 { kPresent, kNoSocket, kNoAddress };
constexpr int kFakeFd = 4242;
// These are atomic because the concurrency test reaches the fakes through five threads at once.
std::atomic<Eth0> g_eth0{Eth0::kPresent};
std::atomic<int> g_sockets{0};
std::atomic<int> g_ioctls{0};
std::atomic<int> g_closes{0};
std::atomic<int> g_bad_calls{0};  // calls with arguments the maker should never pass

// Wrong arguments are counted but do not fail the call here; TearDown turns a count above zero
// into a test failure. This keeps gtest assertions out of code that may run on a worker thread.
int fake_socket(int domain, int type, int protocol) {
  ++g_sockets;
  if (domain != AF_INET || type != SOCK_DGRAM || protocol != 0) {
    ++g_bad_calls;
  }
  if (g_eth0 == Eth0::kNoSocket) {
    errno = EMFILE;
    return -1;
  }
  return kFakeFd;
}

int fake_ioctl(int fd, unsigned long request, void *argp) {
  ++g_ioctls;
  // The request is read as an ifreq before it is checked, so the caller must pass one whose
  // interface name is NUL-terminated.
  auto *req = static_cast<struct ifreq *>(argp);
  if (fd != kFakeFd || request != SIOCGIFHWADDR || std::strcmp(req->ifr_name, "eth0") != 0) {
    ++g_bad_calls;
    errno = EINVAL;
    return -1;
  }
  if (g_eth0 == Eth0::kNoAddress) {
    errno = ENODEV;
    return -1;
  }
  constexpr unsigned char kAddress[] = {0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF};
  // Six bytes are written to the start of sa_data, which is where SIOCGIFHWADDR puts an Ethernet
  // address. They appear in identifiers as 020000ABCDEF.
  std::memcpy(req->ifr_hwaddr.sa_data, kAddress, sizeof kAddress);
  return 0;
}

// Reports success even for a wrong descriptor, which is only counted. The counter of closes shows
// whether a socket was given back after use, also on the path where ioctl fails.
int fake_close(int fd) {
  ++g_closes;
  if (fd != kFakeFd) {
    ++g_bad_calls;
  }
  return 0;
}

// 2023-11-14 22:13:20 UTC.
constexpr glong kSomeTime = 1700000000;
// Both patterns need their anchors, since the match would otherwise accept a fitting piece of a
// longer text. A block identifier is 8+1+6+1+4 = 20 characters, and a recording identifier adds an
// underscore and 12 hex digits, which makes 33.
constexpr char kBlockIdPattern[] = "^[0-9]{8}_[0-9]{6}_[0-9A-F]{4}$";
constexpr char kRecordingIdPattern[] = "^[0-9]{8}_[0-9]{6}_[0-9A-F]{4}_[0-9A-F]{12}$";

bool matches(const std::string &text, const char *pattern) {
  return g_regex_match_simple(pattern, text.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
}

class Identifiers : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // The argument check comes first, while the counter still belongs to this test. Then the fakes
  // are removed and the remembered address is dropped, so that no later test sees the invented
  // one.
  void TearDown() override {
    EXPECT_EQ(0, g_bad_calls.load());
    utils_set_syscalls_for_testing(nullptr);
    utils_reset_hardware_address_for_testing();
  }

  // A present eth0 not read yet, and zeroed counters.
  static void reset() {
    g_eth0 = Eth0::kPresent;
    g_sockets = g_ioctls = g_closes = g_bad_calls = 0;
    const UtilsSyscalls fakes{fake_socket, fake_ioctl, fake_close};
    utils_set_syscalls_for_testing(&fakes);
    // Without this the address kept from an earlier test or case would be used again, and the
    // socket counts would stay at zero.
    utils_reset_hardware_address_for_testing();
  }

  // As a member it is set before SetUp runs and restored after TearDown, so the expected dates can
  // be written in UTC. Tests that need another zone call TimeZone::set, and this object still
  // restores the value from before the test.
  TimeZone zone_{"UTC0"};
};

TEST_F(Identifiers, RecordingIdCarriesTheEth0Address) {
  const std::string id = recording_id(kSomeTime);
  EXPECT_TRUE(matches(id, kRecordingIdPattern)) << id;
  EXPECT_EQ(33u, id.size()) << id;
  // rfind with position 0 looks for the prefix at the start only: it gives 0 on a match and npos
  // otherwise, without searching the rest of the text.
  EXPECT_EQ(0u, id.rfind("20231114_221320_", 0)) << id;
  EXPECT_EQ("_020000ABCDEF", id.substr(id.size() - 13)) << id;
  EXPECT_EQ(1, g_sockets.load());
  EXPECT_EQ(1, g_closes.load());

  // The address is read once and kept.
  const std::string again = recording_id(kSomeTime);
  // Offset 20 skips the date, time and random part, leaving the underscore and the 12 address
  // digits.
  EXPECT_EQ("_020000ABCDEF", again.substr(20)) << again;
  EXPECT_EQ(1, g_sockets.load());
}

TEST_F(Identifiers, BlockIdNeverHasTheAddress) {
  // Making a recording identifier first puts the address into the library's memory, so the block
  // identifiers below leave it out even when it is at hand.
  EXPECT_EQ("_020000ABCDEF", recording_id(kSomeTime).substr(20));
  for (int i = 0; i < 20; ++i) {
    const std::string id = block_id(kSomeTime);
    EXPECT_TRUE(matches(id, kBlockIdPattern)) << id;
    EXPECT_EQ(0u, id.rfind("20231114_221320_", 0)) << id;
  }
  EXPECT_EQ(1, g_sockets.load());
}

TEST_F(Identifiers, MissingEth0LeavesTheAddressOutAndIsRetried) {
  struct Case {
    Eth0 failure;
    int ioctls, closes;  // per failed attempt
  };
  // When socket fails there is no descriptor, so neither ioctl nor close may follow. When ioctl
  // fails, the socket is already open and has to be closed once per attempt.
  constexpr Case cases[] = {{Eth0::kNoSocket, 0, 0}, {Eth0::kNoAddress, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.failure == Eth0::kNoSocket ? "socket fails" : "ioctl fails");
    reset();
    rectest::LogCapture cap;
    g_eth0 = c.failure;
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const std::string id = recording_id(kSomeTime);
      // Without an address a recording identifier has the form of a block identifier: the
      // underscore before the address goes too, leaving 20 characters.
      EXPECT_TRUE(matches(id, kBlockIdPattern)) << id;
      EXPECT_EQ(20u, id.size()) << id;
      // Not remembered: every identifier tries again; the socket is closed.
      EXPECT_EQ(attempt, g_sockets.load());
      EXPECT_EQ(attempt * c.ioctls, g_ioctls.load());
      EXPECT_EQ(attempt * c.closes, g_closes.load());
    }
    // A missing interface is expected to be silent: no log record at any level.
    EXPECT_TRUE(cap.records().empty()) << cap.dump();

    // Once eth0 can be read, later identifiers carry it, and it is kept.
    g_eth0 = Eth0::kPresent;
    EXPECT_EQ("_020000ABCDEF", recording_id(kSomeTime).substr(20));
    // The interface fails again here, so the address in the next identifier can come only from
    // memory. The socket count stays at 3: two failed attempts and the one that succeeded.
    g_eth0 = c.failure;
    const int sockets = g_sockets.load();
    EXPECT_EQ("_020000ABCDEF", recording_id(kSomeTime).substr(20));
    EXPECT_EQ(sockets, g_sockets.load());
  }
}

TEST_F(Identifiers, RandomPartDiffersFromTheLastTenAndIsNeverZeroOrFFFF) {
  constexpr int kCount = 100000;
  std::vector<unsigned> parts;
  parts.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Block and recording identifiers alternate so that the test covers one sequence of random
    // parts shared by both kinds; separate sequences could repeat a value between neighbours.
    parts.push_back(random_part(i % 2 == 0 ? block_id(kSomeTime) : recording_id(kSomeTime)));
  }
  std::set<unsigned> distinct;
  for (size_t i = 0; i < parts.size(); ++i) {
    // ASSERT stops at the first bad value, where EXPECT could print a failure for many of the
    // 100000 entries.
    ASSERT_NE(0x0000u, parts[i]) << "at " << i;
    ASSERT_NE(0xFFFFu, parts[i]) << "at " << i;
    // Any eleven in a row differ: each one from the ten before it.
    for (size_t back = 1; back <= 10 && back <= i; ++back) {
      ASSERT_NE(parts[i - back], parts[i]) << "at " << i << " and " << i - back;
    }
    distinct.insert(parts[i]);
  }
  // Spread over the range (about 51000 expected), not a short cycle.
  EXPECT_GT(distinct.size(), 40000u);
}


// Five threads make one identifier each per round, all in the same second;
// the barrier puts every round's five after the previous round's five, so
// two neighbouring rounds are ten consecutive identifiers and must all
// differ (any eleven in a row do).
TEST_F(Identifiers, ConcurrentIdentifiersOfTheSameSecondDiffer) {
  constexpr size_t kThreads = 5;
  constexpr size_t kRounds = 4000;
  // All slots exist before the threads start, and each thread writes only ids[round][t] with its
  // own t, so the strings need no lock.
  std::vector<std::vector<std::string>> ids(kRounds, std::vector<std::string>(kThreads));
  Barrier barrier(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads are
    // already running.
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < kRounds; ++round) {
        // Every thread must arrive kRounds times. A thread that left the loop early would keep the
        // others waiting, so the results are checked after the join and not in here.
        barrier.arrive_and_wait();
        ids[round][t] = t % 2 == 0 ? recording_id(kSomeTime) : block_id(kSomeTime);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }

  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t t = 0; t < kThreads; ++t) {
      const std::string &id = ids[round][t];
      ASSERT_EQ(0u, id.rfind("20231114_221320_", 0)) << id;
      ASSERT_EQ(t % 2 == 0 ? 33u : 20u, id.size()) << id;
    }
    if (round == 0) {
      continue;
    }
    // A set drops duplicates, so two rounds of five identifiers give a size of 10 only when all
    // random parts differ.
    std::set<unsigned> window;
    for (size_t r : {round - 1, round}) {
      for (const std::string &id : ids[r]) {
        window.insert(random_part(id));
      }
    }
    ASSERT_EQ(2 * kThreads, window.size()) << "rounds " << round - 1 << " and " << round;
  }
  // Five threads ask for the address at the same moment in the first round, yet it may be read
  // only once.
  EXPECT_EQ(1, g_sockets.load());
}

TEST_F(Identifiers, BasePathsRollOverTheYear) {
  struct Case {
    const char *zone;
    glong last_second_of_2023;  // 2023-12-31 23:59:59 local time
  };
  // In a POSIX zone a positive number lies west of UTC. The year therefore ends 5 * 3600 = 18000
  // seconds later for EST5 and 9 * 3600 = 32400 seconds earlier for JST-9.
  constexpr Case cases[] = {{"UTC0", 1704067199}, {"EST5", 1704085199}, {"JST-9", 1704034799}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    TimeZone::set(c.zone);
    const std::string id = recording_id(c.last_second_of_2023);
    EXPECT_EQ(0u, id.rfind("20231231_235959_", 0)) << id;
    EXPECT_EQ("20231231/23/" + id,
              take(create_recording_base_path(id.c_str(), at(c.last_second_of_2023))));
    EXPECT_EQ("20231231_23", take(create_block_base_path(nullptr, at(c.last_second_of_2023))));

    // One second more changes second, minute, hour, day, month and year together, so a field taken
    // from the wrong time would show.
    const glong after_midnight = c.last_second_of_2023 + 1;
    EXPECT_EQ("20240101_00", take(create_block_base_path(nullptr, at(after_midnight))));
    EXPECT_EQ(0u, block_id(after_midnight).rfind("20240101_000000_", 0));
  }
}

TEST_F(Identifiers, TimeZoneChangeIsSeenWithoutRestart) {
  constexpr glong kWhen = 1704067199;  // 2023-12-31 23:59:59 UTC
  struct Case {
    const char *zone;
    const char *id_prefix;
    const char *block_path;
    int hour;
  };
  // The instant stays the same while the zone moves: 23:59:59 UTC is 18:59:59 in EST5 and 08:59:59
  // on the next day in JST-9. The return to UTC0 at the end shows that no earlier zone sticks.
  constexpr Case cases[] = {
      {"UTC0", "20231231_235959_", "20231231_23", 23},
      {"EST5", "20231231_185959_", "20231231_18", 18},
      {"JST-9", "20240101_085959_", "20240101_08", 8},
      {"UTC0", "20231231_235959_", "20231231_23", 23},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zone);
    TimeZone::set(c.zone);
    const glong seconds = kWhen;
    EXPECT_EQ(c.hour, get_time_based_on_zone(&seconds).tm_hour);
    EXPECT_EQ(0u, block_id(kWhen).rfind(c.id_prefix, 0));
    const std::string id = recording_id(kWhen);
    EXPECT_EQ(0u, id.rfind(c.id_prefix, 0)) << id;
    EXPECT_EQ(take(create_block_base_path(nullptr, at(kWhen))), c.block_path);
    // The expected recording path comes from the block path: "20231231_23" gives "20231231" from
    // its first 8 characters and "23" from offset 9, joined as "20231231/23/" and the identifier.
    const std::string expected_path =
        std::string(c.block_path).substr(0, 8) + "/" + std::string(c.block_path).substr(9) + "/" + id;
    EXPECT_EQ(expected_path, take(create_recording_base_path(id.c_str(), at(kWhen))));
  }
}

// The date and time fields read as the format "%4ld%02d%02d_%02d%02d%02d_"
// gives them, at the ends of the range of four-digit years and beyond.
TEST_F(Identifiers, DateFieldsAtTheEndsOfTheYearRange) {
  struct Case {
    glong seconds;
    const char *prefix;
  };
  // The large values need a 64-bit glong.
  constexpr Case cases[] = {
      {0, "19700101_000000_"},
      {1704067199, "20231231_235959_"},
      {253402300799, "99991231_235959_"},   // the last second with four digits
      {253402300800, "100000101_000000_"},  // five digits
      {-1, "19691231_235959_"},
      {-30610224000, "10000101_000000_"},   // the first second with four digits
      {-30610224001, " 9991231_235959_"},   // three, padded to the width
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string block = block_id(c.seconds);
    EXPECT_EQ(0u, block.rfind(c.prefix, 0)) << block;
    // The length follows the prefix instead of being fixed at 20: the five-digit year has a prefix
    // of 17 characters and so gives 21.
    EXPECT_EQ(block.size(), std::strlen(c.prefix) + 4) << block;
    const std::string recording = recording_id(c.seconds);
    EXPECT_EQ(0u, recording.rfind(c.prefix, 0)) << recording;
    // The address is counted from the end, since a five-digit year moves the offsets counted from
    // the front.
    EXPECT_EQ("_020000ABCDEF", recording.substr(recording.size() - 13)) << recording;
  }
}

TEST_F(Identifiers, LocalTimeFields) {
  const glong seconds = 1704067199;
  const struct tm local = get_time_based_on_zone(&seconds);
  // struct tm counts years from 1900 and months from 0, so 123 is 2023 and 11 is December.
  EXPECT_EQ(123, local.tm_year);
  EXPECT_EQ(11, local.tm_mon);
  EXPECT_EQ(31, local.tm_mday);
  EXPECT_EQ(23, local.tm_hour);
  EXPECT_EQ(59, local.tm_min);
  EXPECT_EQ(59, local.tm_sec);
}

TEST_F(Identifiers, NullRecordingIdIsAPreconditionFailure) {
  rectest::LogCapture cap;
  EXPECT_EQ(nullptr, create_recording_base_path(nullptr, at(kSomeTime)));
  // The logged text contains the function name and the checked expression, so renaming the
  // function or its parameter changes what is expected here.
  EXPECT_EQ(1u, cap.count(G_LOG_LEVEL_CRITICAL,
                          "create_recording_base_path: assertion 'recording_id != NULL' failed"))
      << cap.dump();
  EXPECT_EQ(1u, cap.records().size()) << cap.dump();
}

TEST_F(Identifiers, InvalidRecordingIdIsRefusedWithAWarning) {
  static_assert(G_LOG_LEVEL_WARNING == 16, "warnings are logged at level 16");
  struct Case {
    std::string id;
    std::string shown;  // escaped as in the message
  };
  const Case cases[] = {
      {"", ""},
      {".", "."},
      {"..", ".."},
      {"a/b", "a/b"},
      {"/abs", "/abs"},
      {std::string(256, 'x'), std::string(256, 'x')},
      {"bad/\n\"id\"", "bad/\\n\\\"id\\\""},
      {"\xff\xfe", "\\377\\376"},  // not UTF-8
      {"rec\tid", "rec\\tid"},        // a control character
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    rectest::LogCapture cap;
    EXPECT_EQ(nullptr, create_recording_base_path(c.id.c_str(), at(kSomeTime)));
    EXPECT_EQ(1u, cap.count(G_LOG_LEVEL_WARNING, "Invalid recording identifier '" + c.shown + "'"))
        << cap.dump();
    // This must be an ASSERT, because the next line reads the first record and would go out of
    // bounds if nothing had been logged.
    ASSERT_EQ(1u, cap.records().size()) << cap.dump();
    EXPECT_EQ("", cap.records()[0].domain);
  }
  // The longest valid component is accepted.
  const std::string longest(255, 'x');
  // The directories come from the time passed in, not from the identifier, which holds no date
  // here.
  EXPECT_EQ("20231114/22/" + longest, take(create_recording_base_path(longest.c_str(), at(kSomeTime))));
}

TEST(PathValidation, Components) {
  struct Case {
    const char *text;
    gboolean valid;
  };
  // The table keeps only pointers into these two strings, so they must live as long as it does.
  // The limit is counted in bytes and matches the usual Linux limit of 255 for a file name.
  const std::string longest(255, 'a');
  const std::string too_long(256, 'a');
  const Case cases[] = {
      {nullptr, FALSE},
      {"", FALSE},
      {".", FALSE},
      {"..", FALSE},
      {"/", FALSE},
      {"a/b", FALSE},
      {"ab/", FALSE},
      {"...", TRUE},
      {".hidden", TRUE},
      {"a..b", TRUE},
      {"20231231_235959_1A2B_020000ABCDEF", TRUE},
      {longest.c_str(), TRUE},
      {too_long.c_str(), FALSE},
      // Clean UTF-8 only: no invalid, cut-off, overlong or surrogate
      // sequences, and no control characters (C0, DEL, C1).
      {"cam\xc3\xa9ra-\xe6\x97\xa5", TRUE},
      {"\xf0\x9f\x93\xb7", TRUE},
      {"\xff", FALSE},
      {"rec\xc3(", FALSE},
      {"rec\xc3", FALSE},
      {"\xc0\xaf", FALSE},
      {"\xed\xa0\x80", FALSE},
      {"\xf4\x90\x80\x80", FALSE},  // beyond U+10FFFF
      {"a\tb", FALSE},
      {"\x01", FALSE},
      {"a\x1f", FALSE},
      {"a\x7f", FALSE},
      {"a\xc2\x85", FALSE},
      {"a\xc2\x9f", FALSE},
      {"a\xc2\xa0", TRUE},  // no-break space: not a control character
      {" ", TRUE},
  };
  for (const Case &c : cases) {
    g_autofree gchar *escaped = c.text ? g_strescape(c.text, nullptr) : nullptr;
    const std::string shown = c.text ? escaped : "<NULL>";
    // The comparison is with TRUE or FALSE exactly, so a check that returned some other nonzero
    // value would fail. A length of -1 means that the text ends at its NUL.
    EXPECT_EQ(c.valid, utils_is_valid_path_component(c.text)) << shown;
    EXPECT_EQ(c.valid, utils_is_valid_path_component_len(c.text, -1)) << shown;
    // strlen must not be given NULL, so that case goes through the first two calls only.
    if (c.text != nullptr) {
      EXPECT_EQ(c.valid, utils_is_valid_path_component_len(c.text, static_cast<gssize>(std::strlen(c.text))))
          << shown;
    }
  }
}

TEST(PathValidation, ComponentsWithLength) {
  struct Case {
    const char *text;
    gssize len;
    gboolean valid;
  };
  // At 300 bytes the text runs on past both tested lengths, so 255 passes and 256 fails by the
  // length given and not by where the text ends.
  const std::string too_long(300, 'a');
  const Case cases[] = {
      {"ab\0cd", 5, FALSE},  // embedded NUL
      {"abc\0", 4, FALSE},   // trailing NUL counted in the length
      {"abc", 3, TRUE},
      {"abc/def", 3, TRUE},  // only the first len bytes count
      {"abc/def", 4, FALSE},
      {"..x", 2, FALSE},
      {"..x", 1, FALSE},
      {"..x", 3, TRUE},
      {"abc", 0, FALSE},
      {nullptr, 0, FALSE},
      {too_long.c_str(), 255, TRUE},
      {too_long.c_str(), 256, FALSE},
      {"\xc3\xa9t\xc3\xa9", 5, TRUE},
      {"\xc3\xa9t\xc3\xa9", 4, FALSE},  // the length cuts a character in two
      {"ab\ncd", 2, TRUE},               // the control character lies beyond len
      {"ab\ncd", 3, FALSE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.valid, utils_is_valid_path_component_len(c.text, c.len))
        << (c.text ? std::string(c.text, c.len > 0 ? static_cast<size_t>(c.len) : 0u) : "<NULL>")
        << " len " << c.len;
  }
}

TEST(PathValidation, RelativePaths) {
  struct Case {
    std::string path;
    gboolean valid;
  };
  // "a/a/.../a" of n components is 2n - 1 bytes.
  auto components = [](size_t n) {
    std::string path = "a";
    for (size_t i = 1; i < n; ++i) {
      path += "/a";
    }
    return path;
  };
  // The last three rows isolate the limit on the whole path: their components are one or two bytes
  // long, so only the total can refuse them. 4095 bytes is the longest that fits the Linux
  // PATH_MAX of 4096 with its closing NUL.
  const Case cases[] = {
      {"a", TRUE},
      {"20231231/23/20231231_235959_1A2B", TRUE},
      {"a/.hidden/b...", TRUE},
      {"", FALSE},
      {"/a", FALSE},
      {"a/", FALSE},
      {"a//b", FALSE},
      {".", FALSE},
      {"..", FALSE},
      {"a/./b", FALSE},
      {"a/../b", FALSE},
      {"a/..", FALSE},
      {"../a", FALSE},
      {"/", FALSE},
      {"a/\xff/b", FALSE},
      {"a/b\n/c", FALSE},
      {"20231114/22/cam\xc3\xa9ra", TRUE},
      {"a/" + std::string(255, 'b'), TRUE},
      {"a/" + std::string(256, 'b') + "/c", FALSE},
      {components(2048), TRUE},         // 4095 bytes
      {"a" + components(2048), FALSE},  // 4096 bytes
      {components(2049), FALSE},        // 4097 bytes
  };
  for (const Case &c : cases) {
    // Only the first 80 characters are shown, as the longest paths have about four thousand.
    EXPECT_EQ(c.valid, utils_is_valid_relative_path(c.path.c_str())) << c.path.substr(0, 80);
  }
  EXPECT_FALSE(utils_is_valid_relative_path(nullptr));
}

// Without stand-ins the wrappers are the system calls themselves.
TEST(SyscallWrappers, PassThroughToTheSystem) {
  utils_set_syscalls_for_testing(nullptr);
  const int fd = socket_wrapper(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Starting at -1 shows that ioctl really stored a result: a new socket has 0 bytes waiting.
  int pending = -1;
  EXPECT_EQ(0, ioctl_wrapper(fd, FIONREAD, &pending));
  EXPECT_EQ(0, pending);
  EXPECT_EQ(0, close_wrapper(fd));
  // errno is cleared first so that EBADF below can only come from this close.
  errno = 0;
  EXPECT_EQ(-1, close_wrapper(-1));
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
