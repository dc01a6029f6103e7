// The NATS cluster harness: a 3-node JetStream cluster with the RECINDEXER
// stream keeps its messages across a killed leader and a full restart and
// drops a resend within the duplicate window; in a secured cluster a camera
// publishes only to its own subjects.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <string>

#include "support/nats_cluster.h"

namespace rectest {
namespace {

// Publishes body on subject with a message id and waits for the stream's
// acknowledgement; the status of the publish.
natsStatus publish_with_id(natsConnection *nc, const std::string &subject, const std::string &id,
                           bool *duplicate = nullptr, int64_t wait_ms = 2000) {
  jsCtx *js = nullptr;
  natsStatus s = natsConnection_JetStream(&js, nc, nullptr);
  natsMsg *msg = nullptr;
  jsPubAck *ack = nullptr;
  if (s == NATS_OK) s = natsMsg_Create(&msg, subject.c_str(), nullptr, "{}", 2);
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = wait_ms;
  if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, &po, nullptr);
  if (s == NATS_OK && duplicate) *duplicate = ack->Duplicate;
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  jsCtx_Destroy(js);
  return s;
}

natsConnection *connect_as(const NatsCluster &cluster, const NatsUser &user) {
  natsOptions *opts = nullptr;
  natsConnection *nc = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, cluster.urls().c_str());
  natsOptions_SetUserInfo(opts, user.name.c_str(), user.password.c_str());
  if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(opts);
  return nc;
}

uint64_t messages(NatsCluster &cluster) {
  uint64_t n = 0;
  EXPECT_TRUE(cluster.stream_state("RECINDEXER", &n));
  return n;
}

TEST(NatsCluster, StreamSurvivesLeaderLossAndFullRestartAndDropsResends) {
  NatsCluster cluster(3);
  ASSERT_TRUE(cluster.start());
  ASSERT_GE(cluster.meta_leader(), 0);
  ASSERT_TRUE(cluster.create_recindexer_stream());

  natsConnection *nc = cluster.connect();
  ASSERT_NE(nc, nullptr);
  bool duplicate = true;
  ASSERT_EQ(publish_with_id(nc, "recindexer.s.c.st", "c.st.1", &duplicate), NATS_OK);
  EXPECT_FALSE(duplicate);
  ASSERT_EQ(publish_with_id(nc, "recindexer.s.c.st", "c.st.1", &duplicate), NATS_OK);
  EXPECT_TRUE(duplicate) << "a resend within the duplicate window is dropped";
  natsConnection_Destroy(nc);
  EXPECT_EQ(messages(cluster), 1u);

  const int leader = cluster.stream_leader("RECINDEXER");
  ASSERT_GE(leader, 0);
  cluster.kill_node(leader);
  const int next = cluster.stream_leader("RECINDEXER");
  ASSERT_GE(next, 0);
  EXPECT_NE(next, leader);
  EXPECT_EQ(messages(cluster), 1u);

  cluster.stop_all();
  ASSERT_TRUE(cluster.start_all());
  ASSERT_GE(cluster.stream_leader("RECINDEXER"), 0);
  EXPECT_EQ(messages(cluster), 1u);
}

TEST(NatsCluster, CameraPublishesOnlyToItsOwnSubjects) {
  NatsClusterOptions options;
  options.nodes = 1;
  const NatsUser a = nats_camera_user("site1", "camA", "secret-a");
  const NatsUser b = nats_camera_user("site1", "camB", "secret-b");
  options.users = {a, b, nats_site_indexer_user("site1", "secret-s")};
  NatsCluster cluster(options);
  ASSERT_TRUE(cluster.start());
  ASSERT_TRUE(cluster.create_recindexer_stream());

  natsConnection *nc = connect_as(cluster, a);
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(publish_with_id(nc, "recindexer.site1.camA.st", "camA.st.1"), NATS_OK);
  // Camera B's subjects and another site's are refused: no acknowledgement
  // comes and the stream does not grow.
  EXPECT_NE(publish_with_id(nc, "recindexer.site1.camB.st", "camB.st.1", nullptr, 500), NATS_OK);
  EXPECT_NE(publish_with_id(nc, "recindexer.site2.camA.st", "camA.st.2", nullptr, 500), NATS_OK);
  natsConnection_Destroy(nc);
  EXPECT_EQ(messages(cluster), 1u);

  NatsUser wrong = a;
  wrong.password = "guess";
  EXPECT_EQ(connect_as(cluster, wrong), nullptr);
}

}  // namespace
}  // namespace rectest
