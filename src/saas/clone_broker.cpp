/*
 * Carries the settings module's clone requests to the control-plane store and brings the answers
 * back in the settings module's own types. The methods share one path: the arguments go to the
 * store unchanged, a failure is translated by cloneErr, and rows are copied by infoOf, or by
 * infosOf for lists. Apart from the store pointer no state is kept, and no rule about who may
 * approve, deny or consume a request is checked at this level.
 */
#include "saas/clone_broker.h"

namespace vl::saas {
namespace {

namespace settings = modules::settings;

// The initialisation is positional, so the ten values must stay in the field order of
// CloneRequestInfo. Swapping two fields of one type, such as the two addresses, would still
// compile.
settings::CloneRequestInfo infoOf(const controlplane::CloneRequest& c) {
  return settings::CloneRequestInfo{c.ID,        c.RequesterEmail, c.TargetEmail, c.Status,
                                    c.Note,      c.GrantedDocs,    c.CreatedAt,   c.ExpiresAt,
                                    c.DecidedAt, c.AppliedAt};
}

// Takes the store's Result whole, so that Incoming and Outgoing can pass the call straight in. No
// rows give an empty list rather than an error, and the store's order is kept.
Result<std::vector<settings::CloneRequestInfo>> infosOf(
    Result<std::vector<controlplane::CloneRequest>> rows) {
  if (!rows) return Fail(cloneErr(rows.error()));
  std::vector<settings::CloneRequestInfo> out;
  for (const auto& c : *rows) out.push_back(infoOf(c));
  return out;
}

}  // namespace

Error cloneErr(const Error& err) {
  // Each pair is the store's error and its settings counterpart. A store error without a pair here
  // reaches the caller as it is, where a test for the settings error would not recognise it.
  const std::pair<const Error*, const Error*> map[] = {
      {&controlplane::ErrOwnAccount(), &settings::ErrCloneOwnAccount()},
      {&controlplane::ErrClonePending(), &settings::ErrClonePending()},
      {&controlplane::ErrCloneNotFound(), &settings::ErrCloneNotFound()},
      {&controlplane::ErrCloneDecided(), &settings::ErrCloneDecided()},
      {&controlplane::ErrCloneExpired(), &settings::ErrCloneExpired()},
      {&controlplane::ErrCloneNothingToApply(), &settings::ErrCloneNothingToApply()},
  };
  for (const auto& [from, to] : map) {
    if (err.Is(*from)) return *to;
  }
  return err;
}

Result<void> WorkspaceCloneBroker::Approve(const Context& ctx, const std::string& id,
                                           const std::string& approver_email,
                                           const std::string& approver_workspace,
                                           const settings::Documents& docs) {
  auto r = store_->ApproveCloneRequest(ctx, id, approver_email, approver_workspace, docs);
  if (!r) return Fail(cloneErr(r.error()));
  return {};
}

Result<settings::Documents> WorkspaceCloneBroker::Consume(const Context& ctx, const std::string& id,
                                                          const std::string& workspace) {
  auto r = store_->ConsumeCloneGrant(ctx, id, workspace);
  if (!r) return Fail(cloneErr(r.error()));
  // Only the local result owns the documents, so they are moved out instead of copied.
  return std::move(*r);
}

Result<settings::CloneRequestInfo> WorkspaceCloneBroker::Create(const Context& ctx,
                                                                const std::string& workspace,
                                                                const std::string& requester_email,
                                                                const std::string& target_email,
                                                                const std::string& note) {
  auto r = store_->CreateCloneRequest(ctx, workspace, requester_email, target_email, note);
  if (!r) return Fail(cloneErr(r.error()));
  return infoOf(*r);
}

Result<void> WorkspaceCloneBroker::Deny(const Context& ctx, const std::string& id,
                                        const std::string& approver_email) {
  auto r = store_->DenyCloneRequest(ctx, id, approver_email);
  if (!r) return Fail(cloneErr(r.error()));
  return {};
}

Result<std::vector<settings::CloneRequestInfo>> WorkspaceCloneBroker::Incoming(
    const Context& ctx, const std::string& email) {
  return infosOf(store_->IncomingCloneRequests(ctx, email));
}

Result<std::vector<settings::CloneRequestInfo>> WorkspaceCloneBroker::Outgoing(
    const Context& ctx, const std::string& workspace) {
  return infosOf(store_->OutgoingCloneRequests(ctx, workspace));
}

}  // namespace vl::saas
