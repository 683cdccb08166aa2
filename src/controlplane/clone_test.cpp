/*
 * Tests the life of a clone request in the store against a real PostgreSQL database: workspace a_
 * asks an address, its owner approves or denies, and a_ takes the granted documents once. The
 * fixture adds two tenants to each test's fresh database, and the tests mix store calls with
 * direct SQL to see what the rows really hold. Time moves in two ways: deciding is tested by
 * advancing the store's clock, lists and consuming by moving a row's expiry back with Expire.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "controlplane/cp_test_db.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

class CloneRequests : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A failed ASSERT in DBTest::SetUp returns from that function only, so control comes back
    // here, possibly with store_ still null. Tenant would then go through it.
    if (HasFatalFailure()) return;
    a_ = Tenant("a");
    b_ = Tenant("b");
  }
  // Returns the new tenant's id as text, the form the store calls and the id::text comparisons
  // take. A failed insert is recorded by SQL and gives an empty string.
  std::string Tenant(const std::string& slug) {
    auto r = SQL("INSERT INTO tenants (slug, name) VALUES ($1, $1) RETURNING id::text", {slug});
    return r.empty() ? "" : r[0].Text(0);
  }
  // The requester defaults to a_, and the address is in mixed case on purpose, so tests also cover
  // case folding. On failure the test is marked failed but goes on with an empty request.
  CloneRequest Create(const std::string& target, const std::string& tenant = "") {
    auto r = store_->CreateCloneRequest(ctx_, tenant.empty() ? a_ : tenant, "Ann@A.example", target,
                                        "please");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CloneRequest{};
  }
  // Moves a request's expiry into the past (database time).
  void Expire(const std::string& id) {
    SQL("UPDATE clone_requests SET expires_at = now() - interval '1 second' WHERE id::text = $1",
        {id});
  }
  // The second document holds a NUL byte, so its length is given; built from the bare literal it
  // would end after "x". Comparing with docs_ later proves that binary content survives sealing
  // and opening.
  const std::map<std::string, std::string> docs_ = {{"config.json", "{\"a\":1}"},
                                                    {"dbclient.yaml", std::string("x\0y", 3)}};
  std::string a_, b_;
};

// The last case shows that addresses are trimmed and compared without regard to case before the
// check for one's own account.
TEST_F(CloneRequests, CreateChecksAddressAndCutsNote) {
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"", "invalid email address"},
      {"   ", "invalid email address"},
      {"nobody", "invalid email address"},
      {" ann@a.EXAMPLE ", "that is your own account"},
  };
  for (const auto& c : cases) {
    auto r = store_->CreateCloneRequest(ctx_, a_, "Ann@A.example", c.target, "");
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.want) << c.target;
  }
  // 600 bytes of a two-byte letter: 250 letters fill 500 bytes exactly; with one more ASCII
  // byte in front the cut falls inside a letter and goes back to the last whole one.
  std::string note = "x";
  for (int i = 0; i < 300; ++i) note += "é";
  auto r = store_->CreateCloneRequest(ctx_, a_, "ann@a.example", " Bob@B.example ", note);
  ASSERT_TRUE(r) << r.error().message();
  // The target loses its outer spaces but keeps its letter case; only comparisons ignore case.
  EXPECT_EQ(r->TargetEmail, "Bob@B.example");
  EXPECT_EQ(r->RequesterEmail, "ann@a.example");
  EXPECT_EQ(r->Status, "pending");
  // The "x" takes 1 byte and 249 whole letters take 498, which makes 499. Byte 500 would be the
  // first half of the next letter.
  EXPECT_EQ(r->Note.size(), 499u);
  EXPECT_EQ(r->Note, note.substr(0, 499));
  EXPECT_TRUE(r->GrantedDocs.empty());
  EXPECT_FALSE(r->DecidedAt);
  // In plain ASCII each byte is a whole character, so the cut stays at exactly 500.
  std::string plain(600, 'n');
  auto r2 = store_->CreateCloneRequest(ctx_, b_, "b@b.example", "c@c.example", plain);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Note, std::string(500, 'n'));
}

// A request lives 604,800 seconds, which is seven days, counted from the store's clock and not
// from the database's now().
TEST_F(CloneRequests, ExpiryFollowsTheStoreClock) {
  FakeClock clock(FromUnix(1'900'000'000, 0));
  store_->SetClock(&clock);
  auto r = Create("bob@b.example");
  EXPECT_EQ(r.ExpiresAt, FromUnix(1'900'000'000 + 604'800, 0));
}

TEST_F(CloneRequests, OnePendingPerAddressUntilItExpires) {
  auto first = Create("bob@b.example");
  // Differs from the first address only in case, so it must count as the same one.
  auto again = store_->CreateCloneRequest(ctx_, a_, "ann@a.example", "BOB@b.example", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClonePending()));
  // Another workspace may ask the same address.
  Create("bob@b.example", b_);
  // Once the pending one has expired it is listed nowhere, so it no longer blocks.
  Expire(first.ID);
  EXPECT_TRUE(store_->OutgoingCloneRequests(ctx_, a_)->empty());
  auto fresh = store_->CreateCloneRequest(ctx_, a_, "ann@a.example", "bob@b.example", "");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->ID, first.ID);
  // Creating the new request removed the expired row itself; it did not merely get ignored.
  EXPECT_EQ(Count("SELECT count(*) FROM clone_requests WHERE id::text = $1", {first.ID}), 0);
  // A decided request does not block either.
  ASSERT_TRUE(store_->DenyCloneRequest(ctx_, fresh->ID, "bob@b.example"));
  EXPECT_TRUE(store_->CreateCloneRequest(ctx_, a_, "ann@a.example", "bob@b.example", ""));
}

// The order of creation matters, since the lists are sorted by age. r1 and r3 share a target but
// come from different workspaces, while r1 and r2 share the workspace.
TEST_F(CloneRequests, IncomingAndOutgoingLists) {
  auto r1 = Create("bob@b.example");
  auto r2 = Create("carl@c.example");
  auto r3 = Create("Bob@B.Example", b_);
  auto in = store_->IncomingCloneRequests(ctx_, "BOB@b.example");
  ASSERT_TRUE(in);
  // Stops before the indexing below would read past a shorter list.
  ASSERT_EQ(in->size(), 2u);
  EXPECT_EQ((*in)[0].ID, r3.ID);  // newest first
  EXPECT_EQ((*in)[1].ID, r1.ID);
  // Decided and expired ones leave the incoming list.
  ASSERT_TRUE(store_->DenyCloneRequest(ctx_, r1.ID, "bob@b.example"));
  Expire(r3.ID);
  EXPECT_TRUE(store_->IncomingCloneRequests(ctx_, "bob@b.example")->empty());
  // Outgoing keeps decided requests past their expiry; expired pending ones vanish.
  Expire(r1.ID);
  Expire(r2.ID);
  auto out = store_->OutgoingCloneRequests(ctx_, a_);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].ID, r1.ID);
  EXPECT_EQ((*out)[0].Status, "denied");
  EXPECT_TRUE((*out)[0].DecidedAt);
  // At most the 50 newest.
  for (int i = 0; i < 55; ++i) Create(Sprintf("p%d@x.example", i));
  // The loop made p0 to p54, so the 50 newest are p5 to p54 and the older denied request drops
  // out.
  out = store_->OutgoingCloneRequests(ctx_, a_);
  ASSERT_EQ(out->size(), 50u);
  EXPECT_EQ((*out)[0].TargetEmail, "p54@x.example");
}

TEST_F(CloneRequests, DecidingOnce) {
  auto r = Create("bob@b.example");
  // Addressed to someone else: not found.
  auto other = store_->ApproveCloneRequest(ctx_, r.ID, "eve@e.example", b_, docs_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrCloneNotFound()));
  // An id that is not even a UUID gives the same answer as an unknown one, not a database error.
  EXPECT_TRUE(store_->ApproveCloneRequest(ctx_, "no-such-id", "bob@b.example", b_, docs_)
                  .error()
                  .Is(ErrCloneNotFound()));
  // The refused attempts above must have left the request pending, or this one would fail too.
  ASSERT_TRUE(store_->ApproveCloneRequest(ctx_, r.ID, "BOB@b.example", b_, docs_));
  auto twice = store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", b_, docs_);
  EXPECT_TRUE(twice.error().Is(ErrCloneDecided()));
  EXPECT_TRUE(store_->DenyCloneRequest(ctx_, r.ID, "bob@b.example").error().Is(ErrCloneDecided()));
  auto out = store_->OutgoingCloneRequests(ctx_, a_);
  ASSERT_EQ(out->size(), 1u);
  auto granted = (*out)[0].GrantedDocs;
  // Sorted first, so the test does not depend on the order in which the store returns the names.
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(granted, (std::vector<std::string>{"config.json", "dbclient.yaml"}));
  EXPECT_EQ(Count("SELECT count(*) FROM clone_requests WHERE approver_tenant_id::text = $1", {b_}),
            1);
  // The payload is stored sealed: neither document's text is in the row.
  auto raw = SQL("SELECT payload_enc FROM clone_requests")[0].Bytes(0);
  EXPECT_EQ(raw.find("config.json"), std::string::npos);
  EXPECT_EQ(raw.find("eyJhIjoxfQ"), std::string::npos);
}

// The status check and the update must act as one step, or two threads could both find the request
// pending and both approve it.
TEST_F(CloneRequests, TwoApprovalsAtOnceOneWins) {
  auto r = Create("bob@b.example");
  std::atomic<int> ok{0}, decided{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto res = store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", "", docs_);
      if (res)
        ++ok;
      else if (res.error().Is(ErrCloneDecided()))
        ++decided;
    });
  }
  // The threads use locals and members by reference, so they have to end before the counters are
  // read and the test returns.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 1);
  // One success and three refusals account for all four threads; any other error would leave this
  // count short.
  EXPECT_EQ(decided, 3);
}

TEST_F(CloneRequests, DecidingAfterExpiry) {
  FakeClock clock(Now());
  // The store reads the time through this pointer, so it sees the later Advance, and the clock has
  // to live as long as the store is used in the test.
  store_->SetClock(&clock);
  auto r = Create("bob@b.example");
  // One second past the seven-day life, so the request is surely over whether or not the limit
  // itself still counts.
  clock.Advance(7 * 24h + 1s);
  auto late = store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", b_, docs_);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCloneExpired()));
  EXPECT_TRUE(store_->DenyCloneRequest(ctx_, r.ID, "bob@b.example").error().Is(ErrCloneExpired()));
}

TEST_F(CloneRequests, ApplyOnceByTheRequester) {
  auto r = Create("bob@b.example");
  // Not approved yet.
  EXPECT_TRUE(store_->ConsumeCloneGrant(ctx_, r.ID, a_).error().Is(ErrCloneNothingToApply()));
  ASSERT_TRUE(store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", b_, docs_));
  // Another workspace cannot take it.
  EXPECT_TRUE(store_->ConsumeCloneGrant(ctx_, r.ID, b_).error().Is(ErrCloneNothingToApply()));
  auto got = store_->ConsumeCloneGrant(ctx_, r.ID, a_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, docs_);
  // Taking the grant also wipes the sealed payload from the row, so nothing is left for a second
  // call to open.
  auto row = SQL("SELECT status, payload_enc IS NULL, applied_at IS NOT NULL FROM clone_requests");
  EXPECT_EQ(row[0].Text(0), "applied");
  EXPECT_TRUE(row[0].Bool(1));
  EXPECT_TRUE(row[0].Bool(2));
  auto twice = store_->ConsumeCloneGrant(ctx_, r.ID, a_);
  EXPECT_TRUE(twice.error().Is(ErrCloneNothingToApply()));
}

// Approval does not stop the expiry: an approved grant can lapse before it is taken. The refusal
// leaves the row as it was, with status and payload in place.
TEST_F(CloneRequests, ApplyingAfterExpiry) {
  auto r = Create("bob@b.example");
  ASSERT_TRUE(store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", b_, docs_));
  Expire(r.ID);
  EXPECT_TRUE(store_->ConsumeCloneGrant(ctx_, r.ID, a_).error().Is(ErrCloneNothingToApply()));
  EXPECT_EQ(Count("SELECT count(*) FROM clone_requests WHERE status = 'approved' AND "
                  "payload_enc IS NOT NULL"),
            1);
}

TEST_F(CloneRequests, KeyChangeKeepsTheGrantUntilTheKeyReturns) {
  auto r = Create("bob@b.example");
  ASSERT_TRUE(store_->ApproveCloneRequest(ctx_, r.ID, "bob@b.example", b_, docs_));
  // The panel restarted under another master key.
  auto other = Store::Open(ctx_, dsn_, *NewCipher(std::string(32, 'z')));
  ASSERT_TRUE(other);
  // Both stores share one database, but the fixture's cipher uses a key of 'k' bytes, so this one
  // finds the grant and cannot open it.
  auto lost = (*other)->ConsumeCloneGrant(ctx_, r.ID, a_);
  ASSERT_FALSE(lost);
  // The failure has to differ from "nothing to apply", since the grant still exists.
  EXPECT_FALSE(lost.error().Is(ErrCloneNothingToApply()));
  // Opening must succeed before the row is marked applied and its payload cleared; otherwise a
  // wrong key would destroy the grant for good.
  auto row = SQL("SELECT status, payload_enc IS NOT NULL FROM clone_requests");
  EXPECT_EQ(row[0].Text(0), "approved");
  EXPECT_TRUE(row[0].Bool(1));
  // Back under the original key the grant applies, once.
  auto got = store_->ConsumeCloneGrant(ctx_, r.ID, a_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, docs_);
  EXPECT_TRUE(store_->ConsumeCloneGrant(ctx_, r.ID, a_).error().Is(ErrCloneNothingToApply()));
}

// The requests go with the tenant row, without any store call to clean them up.
TEST_F(CloneRequests, DeletingTheWorkspaceDeletesItsRequests) {
  Create("bob@b.example");
  SQL("DELETE FROM tenants WHERE id::text = $1", {a_});
  EXPECT_EQ(Count("SELECT count(*) FROM clone_requests"), 0);
}

}  // namespace
}  // namespace vl::controlplane
