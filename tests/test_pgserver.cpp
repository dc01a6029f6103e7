// The tests' PostgreSQL server: it starts as an unprivileged user, takes the
// superuser's password, keeps its data over a restart and a crash.
#include <gtest/gtest.h>

#include "support/pg_server.h"

namespace {

TEST(PgServer, KeepsItsDataOverRestartAndCrash) {
  if (!rectest::PgServer::available()) GTEST_SKIP() << "PostgreSQL is not installed";
  rectest::PgServer pg;
  std::string error, out;
  ASSERT_TRUE(pg.start(&error)) << error;
  ASSERT_TRUE(pg.exec("CREATE TABLE t (v int); INSERT INTO t VALUES (1)", nullptr, &error)) << error;
  ASSERT_TRUE(pg.exec("SELECT current_user, v FROM t", &out, &error)) << error;
  EXPECT_EQ(out, "postgres|1\n");
  const int port = pg.port();
  ASSERT_TRUE(pg.restart(&error)) << error;
  EXPECT_EQ(pg.port(), port);
  ASSERT_TRUE(pg.exec("INSERT INTO t VALUES (2)", nullptr, &error)) << error;
  ASSERT_TRUE(pg.crash());
  EXPECT_FALSE(pg.exec("SELECT 1", nullptr, &error));
  ASSERT_TRUE(pg.start(&error)) << error;
  ASSERT_TRUE(pg.exec("SELECT sum(v) FROM t", &out, &error)) << error;
  EXPECT_EQ(out, "3\n");
  EXPECT_TRUE(pg.stop());
}

}  // namespace
