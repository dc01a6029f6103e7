// An application's own definition of a name the library exports (lock_file,
// which fails in interposing_names.c) does not reach the library's calls:
// the recorder still writes its recording and every block's metafile.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace {

using rectest::ChildProcess;
using rectest::RunResult;
using rectest::run_program;

// The files below dir whose names end in suffix.
int count_ending(const std::string &dir, const std::string &suffix) {
  int count = 0;
  for (const std::string &file : rectest::list_files(dir)) {
    if (g_str_has_suffix(file.c_str(), suffix.c_str())) ++count;
  }
  return count;
}

TEST(InterposeTest, ApplicationsOwnLockFileLeavesTheLibrarysWritesAlone) {
  rectest::ScratchDir scratch;
  const std::string sd = scratch.file("sd");
  ASSERT_EQ(g_mkdir_with_parents(sd.c_str(), 0755), 0);
  ChildProcess storaged;
  ASSERT_TRUE(storaged.start({RECTEST_STORAGED, "--volume=SD_DISK=" + sd, "--min-free=0"}));

  const RunResult rec = run_program({RECTEST_RECORDER, "SD_DISK", "3"});
  EXPECT_EQ(rec.status, 0) << rec.out << rec.err;
  EXPECT_NE(rec.out.find("3 blocks written"), std::string::npos) << rec.out << rec.err;
  // The recording's metafile and one per block.
  EXPECT_EQ(count_ending(sd, "/recording.xml"), 1);
  EXPECT_EQ(count_ending(sd, ".xml"), 4);
  storaged.stop();
}

}  // namespace
