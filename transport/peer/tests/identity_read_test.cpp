// This device's identity key read through a queue off the main loop, as a desktop keyring that
// asks for its password holds the call: the starts return at once and go on once the key is
// read, a failed read or listener ends the start and is reported, and an answer that comes back
// for a session ended meanwhile is dropped.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/worker_queue.h"
#include "testing/log_capture.h"
#include "transport/peer/tests/peer_test_support.h"
#include "transport/signalling/device_identity.h"

namespace kv::peer {
namespace {

using Access = WebRTCPeerTestAccess;
using Operation = platform::FakeSecretStore::Operation;
using States = std::vector<std::string>;

// A host and a viewer whose secret stores are read on a serial queue, which the test can hold
// as a keyring holds every call while it asks for its password.
struct QueuedBench : PeerBench {
  QueuedBench() {
    host = WebRTCPeer::create(true, queued("host"));
    viewer = WebRTCPeer::create(false, queued("viewer"));
    host_record.attach(*host);
    viewer_record.attach(*viewer);
    host->on_start_failed = [this](const std::string& reason) {
      ++host_start_failures;
      host_failure = reason;
    };
    viewer->on_start_failed = [this](const std::string&) { ++viewer_start_failures; };
  }

  PeerServices queued(const std::string& name) {
    PeerServices s = services(name);
    s.secrets_queue = &queue;
    return s;
  }

  // Every call on the queue waits until release().
  void hold() {
    opened = {};
    queue.post([opened = opened.get_future().share()] { opened.wait(); });
    held = true;
  }
  void release() {
    if (std::exchange(held, false)) opened.set_value();
  }
  // Lets what is queued run, and what it handed back to the loop.
  void settle() {
    release();
    std::promise<void> done;
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
    pump();
  }

  int host_start_failures = 0;
  int viewer_start_failures = 0;
  std::string host_failure;  // the reason the last failed start gave
  platform::SerialQueue queue{"test.secrets"};
  std::promise<void> opened;
  bool held = false;
  // Released before the queue goes, which runs what it still holds.
  struct Release {
    QueuedBench& bench;
    ~Release() { bench.release(); }
  } release_at_end{*this};
};

class IdentityReadTest : public testing::Test, public QueuedBench {};

TEST_F(IdentityReadTest, TheStartReturnsAtOnceAndTheInvitationFollowsOnceTheKeyIsRead) {
  hold();
  host->startHosting();
  EXPECT_EQ(host_record.states, States{"Starting local network listener"});
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_EQ(host_store.callCount(Operation::copy), 0u);  // the store still holds the read

  settle();
  EXPECT_EQ(host_record.states, (States{"Starting local network listener", "Ready to pair"}));
  ASSERT_TRUE(host->pairing_invitation());
  EXPECT_EQ(*platform::base64Decode(host->pairing_invitation()->host_public_key),
            signalling::loadOrCreateIdentityKey(host_store).publicKey().raw());
  EXPECT_EQ(host_checks.size(), 1u);
  EXPECT_EQ(host_start_failures, 0);

  // The key is kept: the next start asks the store nothing and goes on at once.
  host_store.clearCalls();
  hold();
  host->startHosting();
  EXPECT_TRUE(Access::hasListener(*host));
  pump();
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
  EXPECT_TRUE(host_store.calls().empty());
}

TEST_F(IdentityReadTest, TheKeyReadAheadLetsTheFirstStartGoOnAtOnce) {
  host->readIdentityAhead();
  settle();
  host_store.clearCalls();
  host->startHosting();
  EXPECT_TRUE(Access::hasListener(*host));
  pump();
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
  EXPECT_TRUE(host_store.calls().empty());

  // Without a queue nothing is read ahead: the store is read at each start, as before.
  PeerBench direct;
  direct.host->readIdentityAhead();
  direct.pump();
  EXPECT_TRUE(direct.host_store.calls().empty());
}

TEST_F(IdentityReadTest, AFailedReadOrListenerEndsTheStartAndIsLoggedOnceWithWhatToDo) {
  using Kind = platform::SecretStore::Kind;
  struct Row {
    const char* name;
    std::function<void(QueuedBench&)> arrange;
    const char* logged;
    const char* advice;  // in the log and in the reason given; none for a listener
  };
  const std::vector<Row> rows = {
      {"store unreadable",
       [](QueuedBench& t) { t.host_store.forceStatus(Operation::copy, true, -25308, 1); },
       "this device's identity key cannot be read or stored (error -25308)", signalling::kNewIdentityAdvice},
      {"key damaged",
       [](QueuedBench& t) { t.host_store.setItem(signalling::identityQuery(), Bytes(10, 7)); },
       "this device's identity key is damaged", signalling::kNewIdentityAdvice},
      {"keyring left locked",
       [](QueuedBench& t) {
         t.host_store.setKind(Kind::keyring);
         t.host_store.forceStatus(Operation::copy, true, platform::kSecretLocked, 1);
       },
       "this device's identity key cannot be read or stored: the keyring's password prompt was dismissed",
       signalling::kKeyringIdentityAdvice},
      {"keyring not answering",
       [](QueuedBench& t) {
         t.host_store.setKind(Kind::keyring);
         t.host_store.forceStatus(Operation::copy, true, platform::kSecretIoError, 1);
       },
       "this device's identity key cannot be read or stored (error -36)", signalling::kKeyringIdentityAdvice},
      {"keyring gone mid-read",
       [](QueuedBench& t) {
         t.host_store.setKind(Kind::keyring);
         t.host_store.forceStatus(Operation::copy, true, platform::kSecretServiceGone, 1);
       },
       "The keyring stopped answering, so this device's identity key could not be read",
       signalling::kKeyringIdentityAdvice},
      {"key damaged in a keyring",
       [](QueuedBench& t) {
         t.host_store.setKind(Kind::keyring);
         t.host_store.setItem(signalling::identityQuery(), Bytes(10, 7));
       },
       "this device's identity key is damaged", signalling::kKeyringDamagedIdentityAdvice},
      {"listener refused", [](QueuedBench& t) { t.network->refuse_listeners = true; },
       "the start could not go on once the identity key was read", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QueuedBench t;
    row.arrange(t);
    test_support::LogCapture log;
    t.hold();
    EXPECT_NO_THROW(t.host->startHosting());
    t.settle();
    EXPECT_EQ(t.host_start_failures, 1);
    EXPECT_EQ(t.host_record.states, States{"Starting local network listener"});  // nothing after it
    EXPECT_FALSE(Access::hasListener(*t.host));
    EXPECT_FALSE(t.host->pairing_invitation());
    std::size_t named = 0;
    for (const auto& line : log.lines()) named += line.find(row.logged) != std::string::npos;
    EXPECT_EQ(named, 1u);
    const bool in_keyring = t.host_store.kind() == Kind::keyring;
    EXPECT_EQ(log.contains(signalling::kNewIdentityAdvice), row.advice == signalling::kNewIdentityAdvice);
    EXPECT_EQ(log.contains("Move it aside"), !in_keyring && row.advice);
    if (row.advice) {
      EXPECT_TRUE(log.contains(row.advice));
      // The reason to show is the logged sentence, as a sentence.
      EXPECT_TRUE(t.host_failure.starts_with("T" + std::string(row.logged).substr(1))) << t.host_failure;
      EXPECT_TRUE(t.host_failure.ends_with(std::string(". ") + row.advice)) << t.host_failure;
    } else {
      EXPECT_EQ(t.host_failure, "");
    }
  }
}

TEST_F(IdentityReadTest, AFailedReadIsTriedAgainAtTheNextStart) {
  host_store.forceStatus(Operation::copy, true, -25308, 1);
  host->readIdentityAhead();
  settle();
  EXPECT_EQ(host_start_failures, 0);  // no start waited for it
  host->startHosting();
  settle();
  EXPECT_EQ(host_record.lastState(), "Ready to pair");
}

TEST_F(IdentityReadTest, AStopOrANewStartWhileTheKeyIsReadDropsTheOldAnswer) {
  // Stopped before the key came back: nothing goes on, nothing is reported.
  hold();
  host->startHosting();
  host->disconnect();
  settle();
  EXPECT_FALSE(Access::hasListener(*host));
  EXPECT_EQ(host_record.states, States{"Starting local network listener"});
  EXPECT_EQ(host_start_failures, 0);
  EXPECT_TRUE(network->listeners().empty());

  // A failed read that comes back for a stopped start is not reported either.
  QueuedBench failing;
  failing.host_store.forceStatus(Operation::copy, true, -25308, 1);
  failing.hold();
  failing.host->startHosting();
  failing.host->disconnect();
  failing.settle();
  EXPECT_EQ(failing.host_start_failures, 0);

  // Started twice while the read is in flight: one read, one listener, for the second start.
  QueuedBench twice;
  twice.hold();
  twice.host->startHosting();
  twice.host->startHosting();
  twice.settle();
  EXPECT_EQ(twice.host_store.callCount(Operation::copy, true), 1u);
  EXPECT_EQ(twice.network->listeners().size(), 1u);
  EXPECT_EQ(twice.host_record.lastState(), "Ready to pair");
}

TEST_F(IdentityReadTest, TheViewerReachesTheHostOnceItsKeyIsReadAndAFailedReadEndsTheAttempt) {
  host->readIdentityAhead();
  settle();
  const auto invitation = hostReady();

  viewer_store.forceStatus(Operation::copy, true, -25308, 1);
  hold();
  EXPECT_NO_THROW(viewer->connect(invitation, std::nullopt));
  EXPECT_FALSE(Access::hasSignaling(*viewer));
  settle();
  EXPECT_EQ(viewer_start_failures, 1);
  EXPECT_FALSE(Access::hasSignaling(*viewer));
  EXPECT_FALSE(Access::remoteInvitation(*viewer));
  EXPECT_TRUE(viewer_record.states.empty());

  hold();
  viewer->connect(invitation, std::nullopt);
  EXPECT_FALSE(Access::hasSignaling(*viewer));
  settle();
  EXPECT_EQ(viewer_start_failures, 1);
  EXPECT_EQ(viewer_record.lastState(), "Waiting for host approval");
  ASSERT_EQ(host_record.requests.size(), 1u);
  EXPECT_EQ(host_record.requests[0].name, "Pocket Viewer");
}

}  // namespace
}  // namespace kv::peer
