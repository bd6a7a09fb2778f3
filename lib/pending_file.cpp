// pending_file.cpp - a temporary file beside the target, renamed over it when done.
#include "pending_file.h"

bool PendingFile::Begin(const std::u16string& target) { return BeginBeside(target, target); }

bool PendingFile::BeginBeside(const std::u16string& place, const std::u16string& target) {
  // Drops any earlier pending file first, so calling Begin twice never leaves an orphaned
  // temporary file behind.
  Abandon();
  host::Host& h = host::Host::Current();
  target_ = target;
  file_ = h.CreateTemporaryBeside(place, &tempPath_);
  if (!file_) {
    reason_ = host::LastErrorText();
    tempPath_.clear();
    return false;
  }
  // Until Commit or Abandon unregisters it, an interruption of the process deletes this file.
  host::RemoveOnInterrupt(tempPath_);
  return true;
}

bool PendingFile::Finish(bool durable) {
  if (!file_) return false;
  bool ok = durable ? file_->Sync() : file_->Flush();
  if (!ok) reason_ = host::LastErrorText();
  // Close runs even after a failed flush, and the first failure's reason is the one kept.
  if (!file_->Close() && ok) {
    ok = false;
    reason_ = host::LastErrorText();
  }
  file_.reset();
  return ok;
}

bool PendingFile::Commit(bool durable) {
  if (tempPath_.empty()) return false;
  host::Host& h = host::Host::Current();
  // A null file_ means Finish already ran, so only the rename is left.
  bool ok = !file_ || Finish(durable);
  if (ok && !h.ReplaceFile(tempPath_, target_)) {
    ok = false;
    reason_ = host::LastErrorText();
  }
  if (!ok) {
    // On any failure the temporary file goes, leaving the target untouched.
    h.RemoveFile(tempPath_);
  }
  host::ForgetOnInterrupt(tempPath_);
  tempPath_.clear();
  return ok;
}

void PendingFile::Abandon() {
  if (tempPath_.empty()) return;
  file_.reset();
  host::Host::Current().RemoveFile(tempPath_);
  host::ForgetOnInterrupt(tempPath_);
  tempPath_.clear();
}
