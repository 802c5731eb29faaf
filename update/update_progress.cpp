/*
 * Hands each progress record by reference to the one stored receiver, before ReportProgress
 * returns.
 */
#include "update/update_progress.h"

#include <utility>

namespace {

ProgressCallback progress_callback;

}  // namespace

void SetProgressCallback(ProgressCallback callback) { progress_callback = std::move(callback); }

void ReportProgress(const UpdateProgress& progress) {
  if (progress_callback.IsSet()) progress_callback(progress);
}
