// The storage service client against the scripted service on the private
// bus: completions on the client's thread, errors, recorded arguments,
// missing service, stopping with calls pending, cancellation, timeouts and
// a new owner of the service's name.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "stsvc.h"
#include "stsvc_testing.h"
#include "support/storage_service.h"
#include "support/wait.h"

namespace {

using rectest::Notifier;
using rectest::ScriptedStorageService;
using Mode = rectest::ScriptedStorageService::Mode;

// A deleter without state, so ErrorPtr is no larger than a plain pointer. unique_ptr does not call
// it for a null pointer, so g_error_free never gets NULL here.
struct ErrorFree {
  void operator()(GError *e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Gives back one reference and does not destroy the object outright, so code that took its own
// reference can outlive the test's pointer.
struct ObjectUnref {
  void operator()(gpointer o) const noexcept { g_object_unref(o); }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

// What the callbacks of one call saw. Fields are written under the
// notifier's lock; the test reads them once wait() has returned.
struct Completion {
  Notifier notifier;
  int count = 0;
  bool success = false;
  gpointer result = &count;  // anything but NULL until a callback ran
  GQuark domain = 0;
  int code = 0;
  std::string message;
  GThread *thread = nullptr;

  // Blocks until at least n callbacks have recorded themselves and passes on the notifier's
  // verdict, which the tests assert before they read the fields. The test is >= and not ==, so an
  // extra callback cannot make the wait miss its moment; exact numbers are checked with seen().
  bool wait(int n = 1) {
    return notifier.wait_until([&] { return count >= n; });
  }
  // Reads the count under the lock without waiting for a change, so a test can show that nothing
  // has arrived yet (0) or that no second callback followed (1).
  int seen() {
    int n = 0;
    notifier.update([&] { n = count; });
    return n;
  }
};

// The callback given to the client by most tests. user_data must be a Completion that lives until
// the callback has run, which matters because the tests keep them on the stack. The fields are set
// in a single update, so a waiter that sees the new count also sees the values that belong to it.
void record(gboolean success, gpointer result, gpointer user_data, GError *error) {
  auto *c = static_cast<Completion *>(user_data);
  ErrorPtr owned(error);  // the callback owns the error
  c->notifier.update([&] {
    ++c->count;
    c->success = success;
    c->result = result;
    c->thread = g_thread_self();
    // On success error is null and domain, code and message keep their initial values, which is
    // why a test can check for domain 0.
    if (error != nullptr) {
      c->domain = error->domain;
      c->code = error->code;
      // The text is copied because the GError is freed when this function returns.
      c->message = error->message;
    }
  });
}

// Gives assertion output a text even when error is null, as streaming a null char pointer would
// not work. It only reads the error; ownership stays where it was.
std::string message_of(GError *error) { return error != nullptr ? error->message : "no error"; }

// Each test gets its own service and an initialised client. The service starts before the client
// and stops after it, so the client has a peer during init and uninit unless the test stopped the
// service itself.
class StsvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    GError *error = nullptr;
    ASSERT_TRUE(stsvc_init("test-app", &error)) << message_of(error);
  }
  void TearDown() override {
    // One uninit is enough even after a test that called init twice, because the second init
    // changes nothing.
    EXPECT_TRUE(stsvc_uninit());
    // Undoes the short timeout of UnansweredCallTimesOut. It is set through a free function and
    // not through the fixture, so it would otherwise carry over into later tests.
    stsvc_set_call_timeout_for_testing(-1);
    service_.stop();
  }

  // Starts a set-up that must be accepted.
  void start_setup(const char *storage_id, Completion *c, GCancellable *cancellable = nullptr) {
    GError *error = nullptr;
    // The app id and path are fixed here, and tests that check recorded arguments rely on "app-1"
    // and ".". A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(stsvc_setup_async(storage_id, "app-1", ".", record, cancellable, c, &error)) << message_of(error);
    EXPECT_EQ(error, nullptr);
  }

  // GoogleTest builds a new fixture object for each test, so modes and recorded calls do not pass
  // from one test to the next.
  ScriptedStorageService service_;
};

// Holds the reply to one call while a second goes through, which shows that completions follow the
// replies and not the order in which the calls were started.
TEST_F(StsvcTest, HeldSetupCompletesWhenReleasedOnClientThread) {
  service_.set_setup_mode("disk1", Mode::kHold);
  Completion held;
  start_setup("disk1", &held);
  // The call travels over the bus, so the test waits until the service really holds it. Releasing
  // it earlier would find nothing to complete.
  ASSERT_TRUE(service_.wait_for_held("Setup", "disk1", 1));

  // A later call on the same connection completes first: the held one is
  // still waiting for its reply.
  Completion other;
  start_setup("disk2", &other);
  ASSERT_TRUE(other.wait());
  EXPECT_TRUE(other.success);
  // seen() and not a direct read, since the callback of the held call could run on the client's
  // thread at this moment.
  EXPECT_EQ(held.seen(), 0);

  ASSERT_TRUE(service_.complete_setup("disk1", true));
  ASSERT_TRUE(held.wait());
  EXPECT_TRUE(held.success);
  // result starts as a non-null pointer, so NULL here was written by the callback and is not a
  // leftover.
  EXPECT_EQ(held.result, nullptr);
  EXPECT_EQ(held.domain, 0u) << held.message;
  EXPECT_NE(held.thread, g_thread_self());
  EXPECT_EQ(held.thread, other.thread);  // the one client thread
  EXPECT_EQ(held.seen(), 1);

  const auto calls = service_.calls("Setup");
  ASSERT_EQ(calls.size(), 2u);
  // Calls are listed in order of arrival, so disk1 comes first although it completed last.
  EXPECT_EQ(calls[0].storage_id, "disk1");
  EXPECT_EQ(calls[0].app_id, "app-1");
  EXPECT_EQ(calls[0].path, ".");
  EXPECT_EQ(calls[1].storage_id, "disk2");
}

// Covers both ways in which the service can refuse: at once through kFail, and later by completing
// a held call with false. Either way its text must reach the callback unchanged.
TEST_F(StsvcTest, FailedSetupDeliversServiceMessage) {
  service_.set_setup_mode("sd0", Mode::kFail, "Disk is not formatted");
  Completion failed;
  start_setup("sd0", &failed);
  ASSERT_TRUE(failed.wait());
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.domain, STSVC_ERROR);
  EXPECT_EQ(failed.code, STSVC_ERROR_FAILED);
  EXPECT_EQ(failed.message, "Disk is not formatted");

  service_.set_setup_mode("sd1", Mode::kHold);
  Completion held;
  start_setup("sd1", &held);
  ASSERT_TRUE(service_.wait_for_held("Setup", "sd1", 1));
  ASSERT_TRUE(service_.complete_setup("sd1", false, "Disk was removed"));
  ASSERT_TRUE(held.wait());
  EXPECT_FALSE(held.success);
  EXPECT_EQ(held.code, STSVC_ERROR_FAILED);
  EXPECT_EQ(held.message, "Disk was removed");
}

TEST_F(StsvcTest, ReleasesAsyncAndSyncAreRecordedWithArguments) {
  Completion released;
  GError *error = nullptr;
  ASSERT_TRUE(stsvc_release_async("nas1", "app-a", ".", record, nullptr, &released, &error)) << message_of(error);
  ASSERT_TRUE(released.wait());
  EXPECT_TRUE(released.success);
  EXPECT_NE(released.thread, g_thread_self());

  // The blocking form has no callback and reports through its return value and error. error is
  // still null after the accepted call above, as GLib expects of an error location.
  EXPECT_TRUE(stsvc_release("nas1", "app-b", "sub", &error)) << message_of(error);
  EXPECT_EQ(error, nullptr);

  service_.set_mode("Release", "busy", Mode::kFail, "Storage is busy");
  EXPECT_FALSE(stsvc_release("busy", "app-c", ".", &error));
  // Takes ownership before the assertions, so the error is freed even if ASSERT_NE leaves the test
  // early.
  ErrorPtr failure(error);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(g_error_matches(failure.get(), STSVC_ERROR, STSVC_ERROR_FAILED));
  EXPECT_STREQ(failure->message, "Storage is busy");

  const auto calls = service_.calls("Release");
  // The refused release counts too: one asynchronous, one blocking and one failed call make three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].storage_id, "nas1");
  EXPECT_EQ(calls[0].app_id, "app-a");
  EXPECT_EQ(calls[0].path, ".");
  EXPECT_EQ(calls[1].storage_id, "nas1");
  EXPECT_EQ(calls[1].app_id, "app-b");
  EXPECT_EQ(calls[1].path, "sub");
  EXPECT_EQ(calls[2].storage_id, "busy");
  EXPECT_EQ(service_.call_count("Setup"), 0u);
}

TEST_F(StsvcTest, ReadWriteErrorIsNotified) {
  EXPECT_TRUE(stsvc_notify_read_write_error("sd0"));
  EXPECT_TRUE(stsvc_notify_read_write_error("sd1"));
  // The notification has no callback, so a return of TRUE does not show that it arrived. The test
  // waits until the service has recorded both before it looks at them.
  ASSERT_TRUE(service_.wait_for_calls("NotifyReadWriteError", 2));
  const auto calls = service_.calls("NotifyReadWriteError");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].storage_id, "sd0");
  EXPECT_EQ(calls[1].storage_id, "sd1");
  EXPECT_FALSE(calls[0].sender.empty());
  // The sender is the unique bus name of the calling connection; a name other than the service's
  // own shows that the call came in over a separate connection.
  EXPECT_NE(calls[0].sender, service_.unique_name());
}

TEST_F(StsvcTest, MissingServiceCompletesWithError) {
  // Only the service goes away and the client stays initialised. The set-up is therefore still
  // accepted, and the failure arrives later through the callback.
  service_.stop();
  Completion setup;
  start_setup("disk1", &setup);
  ASSERT_TRUE(setup.wait());
  EXPECT_FALSE(setup.success);
  // The bus's own error is passed on with its domain and code and is not turned into STSVC_ERROR.
  EXPECT_EQ(setup.domain, G_DBUS_ERROR) << setup.message;
  EXPECT_EQ(setup.code, G_DBUS_ERROR_SERVICE_UNKNOWN) << setup.message;

  GError *error = nullptr;
  EXPECT_FALSE(stsvc_release("disk1", "app-1", ".", &error));
  ErrorPtr failure(error);
  // failure owns the error by now, but error still points to it, so message_of can read it while
  // failure is in scope.
  EXPECT_TRUE(g_error_matches(failure.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << message_of(error);
  EXPECT_TRUE(stsvc_notify_read_write_error("disk1"));  // sent; nobody listens
}

TEST_F(StsvcTest, RefusesCallsWhenNotInitialisedOrWithoutIds) {
  Completion never;
  GError *error = nullptr;
  // A refused call returns FALSE with error set and must not run the callback as well. The same
  // Completion is passed to each refused call, so one check of its count near the end covers them
  // all.
  EXPECT_FALSE(stsvc_setup_async(nullptr, "app-1", ".", record, nullptr, &never, &error));
  ErrorPtr bad_id(error);
  EXPECT_TRUE(g_error_matches(bad_id.get(), STSVC_ERROR, STSVC_ERROR_INVALID_ARGUMENT)) << message_of(error);

  ASSERT_TRUE(stsvc_uninit());
  EXPECT_TRUE(stsvc_uninit());  // a second stop is harmless
  // The old pointer now belongs to bad_id, and a GError location must be null before it is used
  // again. The same reset comes before each later call.
  error = nullptr;
  EXPECT_FALSE(stsvc_setup_async("disk1", "app-1", ".", record, nullptr, &never, &error));
  ErrorPtr setup(error);
  EXPECT_TRUE(g_error_matches(setup.get(), STSVC_ERROR, STSVC_ERROR_NOT_INITIALISED)) << message_of(error);
  error = nullptr;
  EXPECT_FALSE(stsvc_release_async("disk1", "app-1", ".", record, nullptr, &never, &error));
  ErrorPtr release_async(error);
  EXPECT_TRUE(g_error_matches(release_async.get(), STSVC_ERROR, STSVC_ERROR_NOT_INITIALISED));
  error = nullptr;
  EXPECT_FALSE(stsvc_release("disk1", "app-1", ".", &error));
  ErrorPtr release(error);
  EXPECT_TRUE(g_error_matches(release.get(), STSVC_ERROR, STSVC_ERROR_NOT_INITIALISED));
  EXPECT_FALSE(stsvc_notify_read_write_error("disk1"));
  EXPECT_EQ(never.seen(), 0);
  // Called without a method name, calls() covers the different methods together, so this shows
  // that none of the refused calls reached the service.
  EXPECT_EQ(service_.calls().size(), 0u);

  // Started again, the client works; a second init is a no-op.
  ASSERT_TRUE(stsvc_init("test-app", nullptr));
  ASSERT_TRUE(stsvc_init("test-app", nullptr));
  Completion setup_again;
  start_setup("disk1", &setup_again);
  ASSERT_TRUE(setup_again.wait());
  EXPECT_TRUE(setup_again.success);
}

TEST_F(StsvcTest, UninitDeliversPendingCallsBeforeReturning) {
  service_.set_setup_mode("disk1", Mode::kHold);
  Completion first;
  Completion second;
  start_setup("disk1", &first);
  start_setup("disk1", &second);
  // Both calls must have reached the service before the client stops, so that they are pending for
  // certain when uninit runs.
  ASSERT_TRUE(service_.wait_for_held("Setup", "disk1", 2));

  ASSERT_TRUE(stsvc_uninit());
  // There is no wait here on purpose: uninit may return only after both callbacks have run. That
  // also makes the direct reads of the fields below sound.
  EXPECT_EQ(first.seen(), 1);
  EXPECT_EQ(second.seen(), 1);
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.domain, STSVC_ERROR);
  EXPECT_EQ(first.code, STSVC_ERROR_STOPPED) << first.message;
  EXPECT_EQ(second.code, STSVC_ERROR_STOPPED) << second.message;

  // The service answering afterwards reaches nobody.
  EXPECT_TRUE(service_.complete_setup("disk1", true));
  ASSERT_TRUE(stsvc_init("test-app", nullptr));
  Completion after;
  start_setup("disk2", &after);
  ASSERT_TRUE(after.wait());
  EXPECT_TRUE(after.success);
  // Still 1 after a restart and a full round trip, so the late answer to the old call did not run
  // its callback a second time.
  EXPECT_EQ(first.seen(), 1);
}

TEST_F(StsvcTest, CancelledCallsCompleteAsCancelled) {
  service_.set_setup_mode("disk1", Mode::kHold);
  CancellablePtr cancellable(g_cancellable_new());
  Completion held;
  start_setup("disk1", &held, cancellable.get());
  ASSERT_TRUE(service_.wait_for_held("Setup", "disk1", 1));
  // The service holds this call and will not answer, so only the cancellation can complete it.
  g_cancellable_cancel(cancellable.get());
  ASSERT_TRUE(held.wait());
  EXPECT_FALSE(held.success);
  EXPECT_EQ(held.domain, G_IO_ERROR);
  EXPECT_EQ(held.code, G_IO_ERROR_CANCELLED);

  // Already cancelled: the call is never sent.
  Completion early;
  // A cancellable stays cancelled, so the same object serves again. The start is still accepted,
  // and the cancellation is reported through the callback on the client's thread.
  start_setup("disk2", &early, cancellable.get());
  ASSERT_TRUE(early.wait());
  EXPECT_EQ(early.code, G_IO_ERROR_CANCELLED);
  EXPECT_NE(early.thread, g_thread_self());
  // Only the call for disk1 was recorded, although two set-ups were started.
  EXPECT_EQ(service_.call_count("Setup"), 1u);
}

// A call started inside a callback completes after that callback returns.
struct Nested {
  Completion outer;
  Completion inner;
  // True just while nested_outer is inside the starting call, so an inner callback that sees it
  // set was run from within that call.
  std::atomic<bool> in_outer{false};
  std::atomic<bool> inner_ran_inside{false};
  std::atomic<bool> inner_started{false};
  // Borrowed: the test's CancellablePtr holds the reference.
  GCancellable *cancelled = nullptr;
};

void nested_inner(gboolean success, gpointer result, gpointer user_data, GError *error) {
  auto *n = static_cast<Nested *>(user_data);
  // Looked at before record(), because record() can wake the test, which then reads
  // inner_ran_inside.
  if (n->in_outer.load()) n->inner_ran_inside = true;
  record(success, result, &n->inner, error);
}

void nested_outer(gboolean success, gpointer result, gpointer user_data, GError *error) {
  auto *n = static_cast<Nested *>(user_data);
  n->in_outer = true;
  // An already cancelled call could be completed on the spot without waiting for a reply, which
  // makes it the hardest case for the rule that callbacks do not run inside the starting call.
  n->inner_started = stsvc_setup_async("disk9", "app-1", ".", nested_inner, n->cancelled, n, nullptr);
  n->in_outer = false;
  // Recorded last, so inner_started has its final value once the test sees the outer call
  // complete.
  record(success, result, &n->outer, error);
}

TEST_F(StsvcTest, CallbackNeverRunsInsideTheStartingCall) {
  Nested n;
  CancellablePtr cancellable(g_cancellable_new());
  g_cancellable_cancel(cancellable.get());
  n.cancelled = cancellable.get();
  GError *error = nullptr;
  ASSERT_TRUE(stsvc_setup_async("disk1", "app-1", ".", nested_outer, nullptr, &n, &error)) << message_of(error);
  ASSERT_TRUE(n.outer.wait());
  ASSERT_TRUE(n.inner.wait());
  EXPECT_TRUE(n.inner_started);
  EXPECT_FALSE(n.inner_ran_inside);
  EXPECT_EQ(n.inner.code, G_IO_ERROR_CANCELLED);
  EXPECT_EQ(n.inner.thread, n.outer.thread);
}

TEST_F(StsvcTest, UnansweredCallTimesOut) {
  // Must be set before the call is started; TearDown puts it back.
  stsvc_set_call_timeout_for_testing(200);
  service_.set_setup_mode("slow", Mode::kHold);
  Completion slow;
  start_setup("slow", &slow);
  ASSERT_TRUE(slow.wait());
  EXPECT_FALSE(slow.success);
  EXPECT_EQ(slow.domain, G_IO_ERROR) << slow.message;
  // A timeout arrives as GLib's own G_IO_ERROR, unlike a refusal by the service, which arrives as
  // STSVC_ERROR.
  EXPECT_EQ(slow.code, G_IO_ERROR_TIMED_OUT) << slow.message;
}

// The service keeps its set-ups in memory: a new owner of its name is asked
// for every set-up not released since, and for no other.
TEST_F(StsvcTest, NewOwnerOfTheServiceNameGetsTheSetUpsAgain) {
  Completion setups[3];
  // Gives disk1, disk2 and disk3. The temporary string lives until start_setup returns, so its
  // pointer is good for the length of the call.
  for (int i = 0; i < 3; ++i) start_setup(("disk" + std::to_string(i + 1)).c_str(), &setups[i]);
  for (Completion &c : setups) ASSERT_TRUE(c.wait());
  Completion released;
  GError *error = nullptr;
  // disk1 is released through the asynchronous form and disk2 through the blocking one, as both
  // must take a set-up off the list to be renewed. Only disk3 is left.
  ASSERT_TRUE(stsvc_release_async("disk1", "app-1", ".", record, nullptr, &released, &error)) << message_of(error);
  ASSERT_TRUE(released.wait());
  ASSERT_TRUE(stsvc_release("disk2", "app-1", ".", &error)) << message_of(error);

  service_.stop();
  // Cleared between stop and start, so the list holds only what the new owner receives.
  service_.clear_calls();
  ASSERT_TRUE(service_.start());
  // Renewals go out in the order of the storage ids, so a released one
  // would have come first.
  ASSERT_TRUE(service_.wait_for_calls("Setup", 1));
  // This release is answered before it returns, so it is already recorded when the list is read. A
  // renewal of disk1 or disk2 before it would make the list longer than two.
  EXPECT_TRUE(stsvc_release("disk3", "app-1", ".", &error)) << message_of(error);
  const auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Setup");
  EXPECT_EQ(calls[0].storage_id, "disk3");
  EXPECT_EQ(calls[0].app_id, "app-1");
  EXPECT_EQ(calls[0].path, ".");
  EXPECT_EQ(calls[1].method, "Release");
  // The renewal and the release share one sender, so the renewal came from this client's
  // connection.
  EXPECT_EQ(calls[1].sender, calls[0].sender);
}

}  // namespace
