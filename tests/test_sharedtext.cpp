// The table of shared texts: one copy per distinct text, counted, and gone
// with its last reference; many threads requesting and releasing the same
// few texts, each last release racing a new request, always get intact
// texts and leave the table empty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"
#include "util/sharedtext.h"

namespace {

TEST(SharedText, OneCopyPerTextCountedUntilTheLastRelease) {
  const guint before = shared_text_count();
  gchar *a = shared_text_new("unit-a");
  gchar *b = shared_text_new(std::string("unit-a").c_str());
  gchar *c = shared_text_new("unit-c");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_STREQ(a, "unit-a");
  EXPECT_EQ(shared_text_refs("unit-a"), 2u);
  EXPECT_EQ(shared_text_acquire(a), a);
  EXPECT_EQ(shared_text_refs("unit-a"), 3u);
  EXPECT_EQ(shared_text_count(), before + 2);
  shared_text_release(a);
  shared_text_release(b);
  shared_text_release(a);
  EXPECT_EQ(shared_text_refs("unit-a"), 0u);
  shared_text_release(c);
  EXPECT_EQ(shared_text_count(), before);
  EXPECT_EQ(shared_text_new(nullptr), nullptr);
  EXPECT_EQ(shared_text_acquire(nullptr), nullptr);
  shared_text_release(nullptr);
}

// A text that the table did not hand out is a programming error, reported
// once and left alone.
TEST(SharedText, AForeignTextIsRefused) {
  gchar *shared = shared_text_new("unit-foreign");
  gchar copy[] = "unit-foreign";
  {
    rectest::LogCapture capture;
    shared_text_release(copy);
    EXPECT_EQ(capture.count_level(G_LOG_LEVEL_CRITICAL), 1u);
  }
  EXPECT_EQ(shared_text_refs("unit-foreign"), 1u);
  shared_text_release(shared);
}

// Threads released together request and release the same texts; with
// each thread holding at most one reference at a time, every text's count
// keeps falling to 0 while another thread asks for it again.
TEST(SharedText, LastReleasesRaceNewRequests) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  const char *const kTexts[] = {"SD_DISK", "NAS", "h264", "aac"};
  const guint before = shared_text_count();
  rectest::Barrier start(kThreads);
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const char *want = kTexts[(i + t) % G_N_ELEMENTS(kTexts)];
        gchar *text = shared_text_new(want);
        if (strcmp(text, want) != 0) damaged++;
        shared_text_release(text);
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(shared_text_count(), before);
}

}  // namespace
