// Settings clone requests in the control-plane database.
//
// Deciding and applying lock the request row inside a transaction, so two decisions or two
// applications of one request cannot both succeed. Grants are sealed under the master key as
// one JSON object of base64 documents.
#include "base/format.h"
#include "base/hash.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "controlplane/store.h"

namespace vl::controlplane {
namespace {

using namespace std::chrono_literals;

constexpr auto kCloneLife = 7 * 24h;
constexpr size_t kNoteMax = 500;
constexpr int kOutgoingMax = 50;

// The ten columns in the order scanCloneRequests reads them.
std::string cloneCols() {
  return "id::text, requester_email, target_email, status, note, "
         "array_to_json(coalesce(granted_docs, '{}'::text[]))::text, " +
         pg::EpochMicros("created_at") + ", " + pg::EpochMicros("expires_at") + ", " +
         pg::EpochMicros("decided_at") + ", " + pg::EpochMicros("applied_at");
}

// Takes the query result as it is, failed or not, so callers can pass a query straight in and a
// database error comes out unchanged.
Result<std::vector<CloneRequest>> scanCloneRequests(const Result<pg::Rows>& rows) {
  if (!rows) return Fail(rows.error());
  std::vector<CloneRequest> out;
  for (const auto& r : rows->rows) {
    // Fields are read by position, so a change to the column list that is not made here too is
    // caught by this count, though a mere swap of columns is not.
    if (r.size() != 10) return Fail("clone request row has an unexpected shape");
    CloneRequest c;
    c.ID = r.Text(0);
    c.RequesterEmail = r.Text(1);
    c.TargetEmail = r.Text(2);
    c.Status = r.Text(3);
    c.Note = r.Text(4);
    // The text array travels as JSON, and the query turns a NULL into an empty array, so an
    // undecided request yields an empty list.
    auto docs = json::Unmarshal<std::vector<std::string>>(r.Text(5));
    if (!docs) return Fail(docs.error());
    c.GrantedDocs = std::move(*docs);
    c.CreatedAt = pg::FromEpochMicros(r.Int(6));
    c.ExpiresAt = pg::FromEpochMicros(r.Int(7));
    // An undecided or unapplied request has NULL here, and the field stays unset instead of
    // becoming a date at the epoch.
    if (!r.IsNull(8)) c.DecidedAt = pg::FromEpochMicros(r.Int(8));
    if (!r.IsNull(9)) c.AppliedAt = pg::FromEpochMicros(r.Int(9));
    out.push_back(std::move(c));
  }
  return out;
}

// Documents may hold any bytes, which JSON strings cannot, so each is base64 encoded before
// sealing. The names are sealed along with the contents.
Result<std::string> encodePayload(const Cipher& cipher,
                                  const std::map<std::string, std::string>& docs) {
  json::Object o;
  for (const auto& [name, data] : docs) o[name] = Base64Encode(data);
  return cipher.Seal(json::Write(o));
}

// The reverse of encodePayload. One bad entry fails the whole payload, so a caller never gets part
// of a grant.
Result<std::map<std::string, std::string>> decodePayload(const Cipher& cipher,
                                                         std::string_view sealed) {
  auto plain = cipher.Open(sealed);
  if (!plain) return Fail(plain.error());
  auto v = json::Parse(*plain);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("clone payload is not an object");
  std::map<std::string, std::string> out;
  for (const auto& [name, data] : v->as_object()) {
    if (!data.is_string()) return Fail(Sprintf("clone payload: %s is not text", std::string(name)));
    auto bytes = Base64Decode(std::string_view(data.as_string()));
    if (!bytes) return Fail(Sprintf("clone payload: %s is not base64", std::string(name)));
    out[std::string(name)] = std::move(*bytes);
  }
  return out;
}

}  // namespace

// Each of these functions hands out one shared error value, which callers recognise with Is() and
// not by its text.
const Error& ErrOwnAccount() {
  static const Error e = Error::Sentinel("that is your own account");
  return e;
}
const Error& ErrClonePending() {
  static const Error e = Error::Sentinel("a request to that address is already pending");
  return e;
}
const Error& ErrCloneNotFound() {
  static const Error e = Error::Sentinel("clone request not found");
  return e;
}
const Error& ErrCloneDecided() {
  static const Error e = Error::Sentinel("this request has already been decided");
  return e;
}
const Error& ErrCloneExpired() {
  static const Error e = Error::Sentinel("this request has expired");
  return e;
}
const Error& ErrCloneNothingToApply() {
  static const Error e = Error::Sentinel("this request has no approved settings to apply");
  return e;
}

Result<CloneRequest> Store::CreateCloneRequest(const Context& ctx, const std::string& tenant_id,
                                               const std::string& requester_email,
                                               const std::string& target_email,
                                               const std::string& note) {
  const std::string target(TrimSpace(target_email));
  if (target.empty() || target.find('@') == std::string::npos) return Fail(ErrInvalidEmail());
  if (ToLower(target) == ToLower(std::string(TrimSpace(requester_email)))) {
    return Fail(ErrOwnAccount());
  }
  // The expiry is taken from the store's clock, while the queries compare it with the database's
  // now(); the two clocks have to agree closely.
  const std::string expires = FormatRFC3339NanoUTC(Now() + kCloneLife);
  // Filled from inside the transaction, whose callback can return only success or an error.
  std::vector<CloneRequest> made;
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // An expired pending request is listed nowhere and can no longer be decided; it must not
    // keep blocking a fresh request to the same address.
    auto del = c.Query(ctx,
                       "DELETE FROM clone_requests WHERE requester_tenant_id = $1::uuid AND "
                       "lower(target_email) = lower($2) AND status = 'pending' AND "
                       "expires_at <= now()",
                       {tenant_id, target});
    if (!del) return Fail(del.error());
    auto ins =
        c.Query(ctx,
                "INSERT INTO clone_requests (requester_tenant_id, requester_email, "
                "target_email, note, expires_at) VALUES ($1::uuid, $2, $3, $4, "
                "$5::timestamptz) RETURNING " +
                    cloneCols(),
                {tenant_id, requester_email, target, CutAtCharacter(note, kNoteMax), expires});
    if (!ins) {
      // A unique violation is reported as a request that is still pending. Returning the error
      // also rolls back the delete above.
      if (pg::IsUniqueViolation(ins.error())) return Fail(ErrClonePending());
      return Fail(ins.error());
    }
    auto rows = scanCloneRequests(ins);
    if (!rows) return Fail(rows.error());
    made = std::move(*rows);
    return {};
  });
  if (!tx) return Fail(tx.error());
  if (made.empty()) return Fail("clone request was not stored");
  return made.front();
}

// Shows only what can still be decided. The id breaks ties between equal creation times, which
// keeps the order stable.
Result<std::vector<CloneRequest>> Store::IncomingCloneRequests(const Context& ctx,
                                                               const std::string& email) {
  return scanCloneRequests(pool_->Query(
      ctx,
      "SELECT " + cloneCols() +
          " FROM clone_requests WHERE lower(target_email) = lower($1) AND status = 'pending' "
          "AND expires_at > now() ORDER BY created_at DESC, id",
      {email}));
}

// Decided requests stay listed after their expiry, while pending ones disappear once it passes. At
// most the newest 50 are returned.
Result<std::vector<CloneRequest>> Store::OutgoingCloneRequests(const Context& ctx,
                                                               const std::string& tenant_id) {
  return scanCloneRequests(pool_->Query(
      ctx,
      "SELECT " + cloneCols() +
          " FROM clone_requests WHERE requester_tenant_id = $1::uuid AND (status <> 'pending' "
          "OR expires_at > now()) ORDER BY created_at DESC, id LIMIT " +
          std::to_string(kOutgoingMax),
      {tenant_id}));
}

namespace {

// Locks the request addressed to `approver_email`, checks it may still be decided and runs
// `update` (with the row id as $1) in the same transaction.
Result<void> decideClone(const Context& ctx, pg::Pool& pool, const Clock& clock,
                         const std::string& id, const std::string& approver_email,
                         const std::string& update, pg::Params params) {
  return pool.Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    // The row lock makes a second decision wait for the first; it then reads the new status and
    // stops with ErrCloneDecided. The id is compared as text, so a malformed one finds no row
    // instead of failing a uuid cast.
    auto row = c.Query(ctx,
                       "SELECT status, " + pg::EpochMicros("expires_at") +
                           " FROM clone_requests WHERE id::text = $1 AND lower(target_email) = "
                           "lower($2) FOR UPDATE",
                       {id, approver_email});
    if (!row) return Fail(row.error());
    // A request addressed to someone else gives the same answer as an unknown id, so its existence
    // is not revealed.
    if (row->empty()) return Fail(ErrCloneNotFound());
    // Status is checked before expiry, so an approved request whose time has passed is reported as
    // decided, not as expired.
    if ((*row)[0].Text(0) != "pending") return Fail(ErrCloneDecided());
    // A request is already expired at the exact moment of its expiry, in line with the SQL
    // conditions that use expires_at <= now().
    if (pg::FromEpochMicros((*row)[0].Int(1)) <= clock.Now()) return Fail(ErrCloneExpired());
    // The id goes in front, so the caller's own parameters start at $2 in the update text.
    params.insert(params.begin(), pg::Param(id));
    auto up = c.Query(ctx, update, params);
    if (!up) return Fail(up.error());
    // The update repeats the pending condition; if it matches no row, nothing was decided and the
    // transaction fails.
    if (up->affected != 1) return Fail(ErrCloneDecided());
    return {};
  });
}

// The same clock as the store's, read through the store.
class StoreClock : public Clock {
 public:
  explicit StoreClock(const Store& s) : s_(s) {}
  Time Now() const override { return s_.Now(); }

 private:
  // Held by reference, so the adapter must not outlive the store; the callers below create it for
  // a single call.
  const Store& s_;
};

}  // namespace

Result<void> Store::ApproveCloneRequest(const Context& ctx, const std::string& id,
                                        const std::string& approver_email,
                                        const std::string& approver_tenant_id,
                                        const std::map<std::string, std::string>& docs) {
  // Sealing comes before the transaction, so a failure leaves the request untouched and no row is
  // locked during the work.
  auto sealed = encodePayload(*cipher_, docs);
  if (!sealed) return Fail(sealed.error());
  // The names are also stored unsealed, in the map's sorted order, so that lists can show what was
  // granted without opening the payload.
  json::Array names;
  for (const auto& [name, _] : docs) names.emplace_back(name);
  StoreClock clock(*this);
  return decideClone(
      ctx, *pool_, clock, id, approver_email,
      "UPDATE clone_requests SET status = 'approved', approver_tenant_id = $2::uuid, "
      "granted_docs = ARRAY(SELECT json_array_elements_text($3::json)), payload_enc = $4, "
      "decided_at = now() WHERE id::text = $1 AND status = 'pending'",
      {approver_tenant_id.empty() ? pg::Param::Null() : pg::Param(approver_tenant_id),
       json::Write(names), pg::Param::Bytes(*sealed)});
}

Result<void> Store::DenyCloneRequest(const Context& ctx, const std::string& id,
                                     const std::string& approver_email) {
  StoreClock clock(*this);
  // The update uses only $1, the id that decideClone adds, so no parameters are passed.
  return decideClone(ctx, *pool_, clock, id, approver_email,
                     "UPDATE clone_requests SET status = 'denied', decided_at = now() "
                     "WHERE id::text = $1 AND status = 'pending'",
                     {});
}

// Hands over the granted documents once. The row lock holds back a second caller, who then finds
// the status 'applied' and gets ErrCloneNothingToApply.
Result<std::map<std::string, std::string>> Store::ConsumeCloneGrant(const Context& ctx,
                                                                    const std::string& id,
                                                                    const std::string& tenant_id) {
  std::map<std::string, std::string> docs;
  auto tx = pool_->Transaction(ctx, [&](pg::Conn& c) -> Result<void> {
    auto row = c.Query(ctx,
                       "SELECT payload_enc FROM clone_requests WHERE id::text = $1 AND "
                       "requester_tenant_id::text = $2 AND status = 'approved' AND payload_enc "
                       "IS NOT NULL AND expires_at > now() FOR UPDATE",
                       {id, tenant_id});
    if (!row) return Fail(row.error());
    // An unknown id, another workspace's request, a denied or applied one and an expired grant all
    // end here with the same error.
    if (row->empty()) return Fail(ErrCloneNothingToApply());
    // Opened before the grant is spent: a failure rolls back and the request stays approved.
    auto opened = decodePayload(*cipher_, (*row)[0].Bytes(0));
    if (!opened) return Fail(opened.error());
    // Clearing the payload along with the status removes the sealed settings from the row once
    // they have been handed over.
    auto up = c.Query(ctx,
                      "UPDATE clone_requests SET status = 'applied', applied_at = now(), "
                      "payload_enc = NULL WHERE id::text = $1",
                      {id});
    if (!up) return Fail(up.error());
    docs = std::move(*opened);
    return {};
  });
  // If the commit fails, docs may already be filled, so the error has to be returned before them.
  if (!tx) return Fail(tx.error());
  return docs;
}

}  // namespace vl::controlplane
