/*
 * Turns the executor's events into store write-backs for one task. Each factory builds one
 * write-back object and one copy of the task id, and its lambdas share both, so the callbacks stay
 * usable after the factory has returned. The executor passes evidence, account, product and video,
 * and the small helpers reshape these into the store's types. A publication run and a quality-poll
 * run use different write-backs for the same event, so a callback has to be wired in the right
 * factory.
 */
#include "publication/executor/run_callbacks.h"

#include "publication/store/repository_publication_write_backs.h"
#include "store/library/repository_video_assets.h"

namespace korv::publication {

namespace {

// The result is never empty, even when both account fields are.
std::optional<SelectedAccount> mapping_of(const PublishAccount& account) {
  return SelectedAccount{account.account_key, account.account_name};
}

// `recovery` is the one value that does not come from the page: it is true for a submission made
// by hand and false for an automatic one.
QualityReceipt receipt_of(const PublishAccount& account, const std::string& product_id, const std::string& video_id,
                          bool recovery) {
  QualityReceipt receipt;
  receipt.account_key = account.account_key;
  receipt.account_name = account.account_name;
  receipt.product_reference = product_id;
  receipt.video_id = video_id;
  receipt.allow_attention_recovery = recovery;
  return receipt;
}

}  // namespace

PublicationCallbacks publication_run_callbacks(std::shared_ptr<const StoreContext> context, std::string task_id) {
  auto store = std::make_shared<PublicationWriteBackFamily>(std::move(context));
  auto id = std::make_shared<const std::string>(std::move(task_id));
  PublicationCallbacks out;
  out.ready = [store, id](const std::string& evidence, const std::string& message) {
    store->mark_publication_task_ready(*id, evidence, message);
  };
  out.attention = [store, id](const std::string& message, const std::string& evidence) {
    // The write-back takes the message before the evidence, the reverse of `ready` above. Both are
    // strings, so a swap would compile unnoticed.
    store->mark_publication_task_problem(*id, message, evidence, true);
  };
  out.progress = [store, id](const std::string& message) { store->mark_publication_task_progress(*id, message); };
  out.success = [store, id](const std::string& evidence, const PublishAccount& account, const std::string& product) {
    store->mark_publication_task_published(*id, evidence, mapping_of(account), product);
  };
  out.final_submission = [store, id](const std::string& evidence) {
    store->mark_publication_task_final_submission_pending(*id, evidence);
  };
  out.quality_passed = [store, id](const std::string& evidence) {
    store->mark_publication_task_quality_passed(*id, evidence, QUALITY_PASSED_CONTINUING);
  };
  out.quality_submission_pending = [store, id](const std::string& evidence) {
    store->mark_publication_task_quality_submission_pending(*id, evidence);
  };
  out.quality_submitted = [store, id](const std::string& evidence, const PublishAccount& account,
                                      const std::string& product, const std::string& video) {
    // Differs from manual_quality_submitted only in the last argument, which leaves attention
    // recovery off.
    store->mark_publication_task_quality_checking(*id, evidence, receipt_of(account, product, video, false));
  };
  out.manual_quality_submitted = [store, id](const std::string& evidence, const PublishAccount& account,
                                             const std::string& product, const std::string& video) {
    store->mark_publication_task_quality_checking(*id, evidence, receipt_of(account, product, video, true));
  };
  out.manual_timeout = [store, id](const std::string& message, const std::string& evidence) {
    store->mark_publication_task_manual_timeout(*id, message, evidence);
  };
  out.manual_quality_selection_timeout = [store, id](const std::string& message, const std::string& evidence) {
    store->mark_publication_task_quality_selection_abandoned(*id, message, evidence);
  };
  return out;
}

// Sets only the callbacks this run needs and leaves the others unset, so code that calls one must
// test it first, as submit_quality_check does.
PublicationCallbacks quality_poll_callbacks(std::shared_ptr<const StoreContext> context, std::string task_id) {
  auto store = std::make_shared<PublicationWriteBackFamily>(std::move(context));
  auto id = std::make_shared<const std::string>(std::move(task_id));
  PublicationCallbacks out;
  out.success = [store, id](const std::string& evidence, const PublishAccount& account, const std::string& product) {
    // Two write-backs for one event: the passed check is recorded before the publication. If the
    // first throws, the second does not run.
    store->mark_publication_task_quality_passed(*id, evidence, QUALITY_PASSED_PUBLISHED);
    store->mark_publication_task_published(*id, evidence, mapping_of(account), product);
  };
  out.final_submission = [store, id](const std::string& evidence) {
    // Not the write-back that a publication run uses for its final submission.
    store->mark_publication_task_quality_final_pending(*id, evidence);
  };
  out.quality_passed = [store, id](const std::string& evidence) {
    store->mark_publication_task_quality_passed(*id, evidence, QUALITY_PASSED_CONTINUING);
  };
  return out;
}

TaskPaths store_task_paths(std::shared_ptr<const StoreContext> context) {
  TaskPaths paths;
  // Both lambdas hold their own shared pointer to the context, so the paths can outlive this call.
  paths.profile_folder = [context](const std::string& stored) {
    return context->resolve_profile_path(stored, PROFILE_KIND_ENTERPRISE);
  };
  paths.video_file = [context](const std::string& stored) { return VideoAssetFamily(context).stored_file(stored); };
  return paths;
}

}  // namespace korv::publication
