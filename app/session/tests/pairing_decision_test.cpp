// The pairing decision on its own: who is let in at once, who waits and asks for attention,
// auto-approval, the permissions a viewer needs, stale trust checks and the approval window.

#include "app/session/pairing_decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_defaults.h"
#include "platform/fake_secret_store.h"
#include "platform/manual_run_loop.h"

namespace kv::session {
namespace {

// Work held until the test lets it run, as a queue off the main loop would.
struct HeldWork : platform::Executor {
  void post(Task task) override { tasks.push_back(std::move(task)); }
  void post_after(double, Task task) override { tasks.push_back(std::move(task)); }
  bool isCurrent() const override { return false; }
  void runAll() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task();
  }
  std::vector<Task> tasks;
};

signalling::PairingRequest viewerRequest(const std::string& name, std::uint8_t key) {
  return signalling::PairingRequest{name, Bytes(32, key)};
}

struct PairingBench {
  explicit PairingBench(platform::Executor* work = nullptr) {
    PairingDecision::Services services;
    services.run_loop = &loop;
    services.secret_work = work;
    services.trusted_viewers = std::make_shared<signalling::TrustedViewers>(
        std::make_shared<signalling::TrustedViewers::KeychainStorage>(secrets));
    services.auto_approval =
        std::make_unique<signalling::AutoApproval>(defaults, signalling::AutoApproval::clockOf(loop));

    PairingDecision::Hooks hooks;
    hooks.account = [this] { return account; };
    hooks.from_account_device = [this] { return from_account_device; };
    hooks.permitted = [this] { return permitted; };
    hooks.refused = [this] { ++refused; };
    hooks.accept = [this] { ++accepted; };
    hooks.reject = [this] { ++rejected; };
    hooks.publish_pending = [this](std::optional<std::string> name) { pending = std::move(name); };
    hooks.publish_new_device = [this](bool is_new) { new_device = is_new; };
    hooks.publish_viewers = [this](std::vector<signalling::TrustedViewer> list) { viewers = std::move(list); };
    hooks.publish_auto_approve_until = [this](std::optional<Date> until) { auto_until = until; };
    hooks.attention = [this] { ++attention; };
    pairing = std::make_unique<PairingDecision>(std::move(services), std::move(hooks));
  }

  platform::ManualRunLoop loop;
  platform::FakeSecretStore secrets;
  platform::FakeDefaults defaults;
  std::optional<std::string> account = std::string("account-1");
  bool from_account_device = true;
  bool permitted = true;
  int refused = 0, accepted = 0, rejected = 0, attention = 0;
  std::optional<std::string> pending;
  bool new_device = false;
  std::vector<signalling::TrustedViewer> viewers;
  std::optional<Date> auto_until;
  std::unique_ptr<PairingDecision> pairing;
};

TEST(PairingDecisionTest, ATrustedAccountViewerIsLetInAtOnceAndAnyOtherWaits) {
  struct Row {
    const char* name;
    bool from_account_device;
    bool signed_in;
    bool accepted;
    bool new_device;
  };
  for (const Row& row : {Row{"trusted account device", true, true, true, false},
                         Row{"trusted viewer without an account device", false, true, false, false},
                         Row{"account device while signed out", true, false, false, true}}) {
    PairingBench b;
    const auto request = viewerRequest("Pocket Viewer", 1);
    b.pairing->trusted_viewers().trust(request, "account-1", b.loop.now());
    b.from_account_device = row.from_account_device;
    if (!row.signed_in) b.account.reset();
    b.pairing->request(request);
    EXPECT_EQ(b.accepted, row.accepted ? 1 : 0) << row.name;
    EXPECT_EQ(b.pending, row.accepted ? std::nullopt : std::optional<std::string>("Pocket Viewer")) << row.name;
    EXPECT_EQ(b.pairing->state().pending.has_value(), !row.accepted) << row.name;
    EXPECT_EQ(b.new_device, row.new_device) << row.name;
    EXPECT_EQ(b.attention, row.new_device ? 1 : 0) << row.name;
  }
}

TEST(PairingDecisionTest, AutoApprovalLetsANewDeviceInAndTrustsItForTheAccount) {
  PairingBench b;
  b.pairing->auto_approval().turnOn(b.loop.now());
  const auto request = viewerRequest("New Phone", 2);
  b.pairing->request(request);
  EXPECT_EQ(b.accepted, 1);
  EXPECT_EQ(b.attention, 0);
  EXPECT_TRUE(b.pairing->trusted_viewers().isTrusted(request.identity, "account-1"));
  ASSERT_EQ(b.viewers.size(), 1u);
  EXPECT_EQ(b.viewers[0].name, "New Phone");

  // Declining the next one trusts nobody and clears what waited.
  PairingBench d;
  d.pairing->request(viewerRequest("Other Phone", 3));
  ASSERT_TRUE(d.pending);
  d.pairing->decline();
  EXPECT_EQ(d.rejected, 1);
  EXPECT_FALSE(d.pending);
  EXPECT_FALSE(d.new_device);
  EXPECT_FALSE(d.pairing->state().pending);
  EXPECT_TRUE(d.pairing->trusted_viewers().viewers("account-1").empty());
}

TEST(PairingDecisionTest, WithoutPermissionsAnApprovalIsADeclineThatSaysWhy) {
  PairingBench b;
  b.pairing->request(viewerRequest("New Phone", 2));
  b.permitted = false;
  b.pairing->approve();
  EXPECT_EQ(b.accepted, 0);
  EXPECT_EQ(b.rejected, 1);
  EXPECT_EQ(b.refused, 1);
  EXPECT_FALSE(b.pending);
  EXPECT_TRUE(b.pairing->trusted_viewers().viewers("account-1").empty());
}

TEST(PairingDecisionTest, ATrustCheckThatComesBackAfterANewerRoundIsDropped) {
  HeldWork work;
  PairingBench b(&work);
  const auto request = viewerRequest("Pocket Viewer", 1);
  b.pairing->trusted_viewers().trust(request, "account-1", b.loop.now());

  b.pairing->request(request);
  b.pairing->clear(true);  // the session ended meanwhile
  work.runAll();
  b.loop.runPending();
  EXPECT_EQ(b.accepted, 0);

  b.pairing->request(request);
  work.runAll();
  b.loop.runPending();
  EXPECT_EQ(b.accepted, 1);
}

TEST(PairingDecisionTest, TheApprovalWindowIsReadAgainOnceItHasPassed) {
  PairingBench b;
  const Date until = b.pairing->auto_approval().turnOn(b.loop.now());
  b.pairing->refreshAutoApproval();
  EXPECT_EQ(b.auto_until, until);
  b.loop.advance(signalling::AutoApproval::kDuration + 2);
  EXPECT_FALSE(b.auto_until);
}

TEST(PairingDecisionTest, AListReadForAnAccountThatSignedOutMeanwhileIsNotPublished) {
  HeldWork work;
  PairingBench b(&work);
  b.viewers = {signalling::TrustedViewer{Bytes(32, 9), "Kept", b.loop.now()}};
  b.pairing->updateViewers({});
  b.account = std::string("account-2");
  work.runAll();
  b.loop.runPending();
  ASSERT_EQ(b.viewers.size(), 1u);
  EXPECT_EQ(b.viewers[0].name, "Kept");
}

TEST(PairingDecisionTest, NothingRunsOnceItIsGone) {
  HeldWork work;
  PairingBench b(&work);
  const auto request = viewerRequest("Pocket Viewer", 1);
  b.pairing->request(request);
  b.pairing.reset();
  work.runAll();
  b.loop.runPending();
  EXPECT_EQ(b.accepted, 0);
  EXPECT_FALSE(b.pending);
}

}  // namespace
}  // namespace kv::session
