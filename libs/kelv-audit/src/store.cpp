/*
 * Builds an audit post, hands it to a store and turns a refusal into an error that carries the
 * post. The in-memory store keeps posts as JSON and can be told to fail once; one mutex guards
 * both its records and the pending failure.
 */
#include "kelv-audit/store.h"

#include <fmt/format.h>

namespace kelv::audit {

std::expected<void, AuditError> save_audit_post(const AuditPostBuilder& builder, AuditStore& store, std::FILE* err) {
  auto post = builder.build();
  // An incomplete builder returns here, before the store is touched.
  if (!post) return std::unexpected(post.error());
  auto stored = store.create_audit(*post);
  if (stored) return {};
  const StoreFailure& f = stored.error();
  // Only statement failures are written out, and a null stream turns that off. The dump has to be
  // made before the post is moved into the returned error.
  if (f.code() == AuditErrorCode::Statement && err != nullptr) {
    std::string line = fmt::format("Failed to save audit-log {} => debug `{}`\n", f.details(), debug_dump(*post));
    std::fwrite(line.data(), 1, line.size(), err);
  }
  return std::unexpected(AuditError::save_failed(f.display(), std::move(*post)));
}

std::expected<void, StoreFailure> MemoryAuditStore::create_audit(const AuditPost& post) {
  std::lock_guard lock(mutex_);
  // The failure is used up by this call and the post is not recorded, so the following call
  // succeeds again.
  if (failure_) {
    StoreFailure f = std::move(*failure_);
    failure_.reset();
    return std::unexpected(std::move(f));
  }
  records_.push_back(audit_post_to_json(post));
  return {};
}

void MemoryAuditStore::fail_next_with(StoreFailure failure) {
  std::lock_guard lock(mutex_);
  // Replaces a failure still pending; they do not queue.
  failure_ = std::move(failure);
}

std::vector<Json> MemoryAuditStore::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while other threads add records.
  return records_;
}

}  // namespace kelv::audit
