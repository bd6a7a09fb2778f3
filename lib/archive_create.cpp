// archive_create.cpp - writing a new package from a list of files.
#include <string>

#include "archive.h"
#include "host/host.h"
#include "package_writer.h"
#include "pending_file.h"

// --- The writers' hold -------------------------------------------------------------

void PckArchive::SetWaitNotice(WaitNotice notice) { waitNotice_ = std::move(notice); }

PckStatus PckArchive::HoldForWriting(const std::u16string& path) {
  failure_ = {};
  std::u16string target;
  host::PathKind kind;
  if (!host::InspectPath(path, &target, &kind)) {
    return Fail(PckStatus::kFileOpenError, path, host::LastErrorText());
  }
  return TakeHold(path, target);
}

void PckArchive::LetGo() {
  hold_.reset();
  heldFile_.clear();
  openedBeforeHold_ = false;
}

namespace {

// The file whose hold stands for the package at `realFile`: the same for every
// writer, whichever way it names the package (on Windows, InspectPath leaves a link
// as it is, while ResolveLink gives the file it leads to).
std::u16string HeldFileOf(const std::u16string& realFile) {
  std::u16string resolved;
  return host::Host::Current().ResolveLink(realFile, &resolved) ? resolved : realFile;
}

}  // namespace

bool PckArchive::Holds(const std::u16string& realFile) const {
  return hold_ != nullptr && heldFile_ == HeldFileOf(realFile);
}

PckStatus PckArchive::TakeHold(const std::u16string& path, const std::u16string& realFile) {
  const std::u16string file = HeldFileOf(realFile);
  if (hold_ != nullptr && heldFile_ == file) return PckStatus::kSuccess;
  LetGo();
  const std::function<void()> beforeWaiting = [this, &path] {
    if (waitNotice_) waitNotice_(path);
  };
  hold_ = host::Host::Current().HoldForWriting(file, beforeWaiting);
  if (!hold_) {
    return Fail(PckStatus::kFileOpenError, path,
                u"cannot be held against other writers: " + host::LastErrorText());
  }
  heldFile_ = file;
  openedBeforeHold_ = file_ != nullptr;
  return PckStatus::kSuccess;
}

// --- Create -------------------------------------------------------------------------

PckStatus PckArchive::Create(const std::u16string& baseDirectory, int32_t level,
                             const std::u16string& packagePath, const FileList& files,
                             ProgressCallback progress) {
  const size_t baseLength = baseDirectory.size();
  // The table is written from entries_: whatever an earlier Open left there goes.
  Close();
  failure_ = {};
  position_ = -1;

  // Every name is checked before anything is written: a name that cannot be stored
  // whole would come back as another one, or as the same name as another file.
  std::vector<PlannedEntry> plan(files.size());
  for (size_t k = 0; k < files.size(); ++k) {
    std::u16string problem;
    plan[k].source = &files[k];
    plan[k].name = EntryNameOfFile(files[k], baseLength, &problem);
    if (!problem.empty()) return Fail(PckStatus::kFileOperationError, files[k], std::move(problem));
  }
  return CreatePlanned(packagePath, plan, nullptr, 0, level, progress);
}

PckStatus PckArchive::CreateFrom(const std::u16string& packagePath, PckArchive* from,
                                 const std::vector<size_t>& chosen, int32_t level,
                                 ProgressCallback progress) {
  failure_ = {};
  if (from == this || !from->file_) {
    return Fail(PckStatus::kFileOpenError, packagePath, u"no other package is open to copy from");
  }
  // The plan points into the other object's list, which stays as it is meanwhile.
  std::vector<PlannedEntry> plan(chosen.size());
  for (size_t k = 0; k < chosen.size(); ++k) {
    if (chosen[k] >= from->entries_.size()) {
      return Fail(PckStatus::kFileOperationError, packagePath, u"no such entry to copy");
    }
    plan[k].carried = &from->entries_[chosen[k]];
  }
  from->position_ = -1;  // the copies move its stream
  return CreatePlanned(packagePath, plan, from->file_.get(), from->fileSize_, level, progress);
}

PckStatus PckArchive::CreatePlanned(const std::u16string& packagePath,
                                    const std::vector<PlannedEntry>& plan, host::File* from,
                                    int64_t fromSize, int32_t level, ProgressCallback progress) {
  host::Host& h = host::Host::Current();
  // The table is written from entries_: whatever an earlier Open left there goes.
  Close();
  failure_ = {};
  position_ = -1;

  // The package is written beside its final place and put there only when complete,
  // so that a failure or an interruption leaves whatever was there before. A link
  // at the package path stays a link: the file it leads to is replaced.
  std::u16string target;
  host::PathKind kind;
  if (!host::InspectPath(packagePath, &target, &kind)) {
    return Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
  }
  if (kind == host::PathKind::kOther) {
    return Fail(PckStatus::kFileOpenError, packagePath, u"not a regular file");
  }
  // No other writer changes the package meanwhile; one that holds it is waited for,
  // and what it left is what this one replaces.
  const OperationHold held(this, Holds(target));
  if (!held.before()) {
    const PckStatus status = TakeHold(packagePath, target);
    if (IsError(status)) return status;
    if (!host::InspectPath(packagePath, &target, &kind)) {
      return Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
    }
    if (kind == host::PathKind::kOther) {
      return Fail(PckStatus::kFileOpenError, packagePath, u"not a regular file");
    }
  }
  // A package that could not be overwritten in place is not replaced either.
  if (kind == host::PathKind::kRegular && !host::MayReplaceFile(target)) {
    return Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
  }
  // An older package at the path may lie in the tree: it is never packed.
  host::FileId packageId;
  const bool packageKnown = kind == host::PathKind::kRegular && h.GetFileId(target, &packageId);

  PendingFile pending;
  if (!pending.Begin(target)) {
    return Fail(PckStatus::kFileOpenError, packagePath, pending.reason());
  }
  PackageWriter writer(pending.file(), packagePath);

  const PckStatus status = CatchWriterFailure(
      [&] {
        Layout layout;
        layout.level = level;
        layout.from = from;
        layout.fromSize = fromSize;
        layout.skip = packageKnown ? &packageId : nullptr;
        layout.progress = progress;
        LayoutTotals totals;
        LayOutPackage(writer, plan, layout, &entries_, &totals);
        // The package replaced keeps its permission bits (and owner, where it may).
        if (kind == host::PathKind::kRegular && !pending.file()->CopyAccessFrom(target)) {
          Raise(PckStatus::kFileOperationError, packagePath, host::LastErrorText());
        }
        if (!pending.Commit()) {
          Raise(PckStatus::kFileOperationError, packagePath, pending.reason());
        }
      },
      packagePath, &failure_);
  if (IsError(status)) {
    pending.Abandon();
    return status;
  }

  (void)Open(packagePath);
  failure_ = {};
  path_ = packagePath;
  return PckStatus::kSuccess;
}

std::vector<PckNameProblem> PckFindNameProblems(const std::u16string& baseDirectory,
                                                const FileList& files) {
  std::vector<PckNameProblem> problems;
  std::u16string problem;
  for (const std::u16string& path : files) {
    (void)EntryNameOfFile(path, baseDirectory.size(), &problem);
    if (!problem.empty()) problems.push_back({path, std::move(problem)});
  }
  return problems;
}
