// archive_edit.cpp - changing a package without rebuilding it: entries added,
// replaced and deleted, every other entry's stored bytes carried over as they are.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "host/host.h"
#include "name_match.h"
#include "names.h"
#include "package_writer.h"
#include "pending_file.h"

namespace {

// An entry name as the package's readers compare it: '/' is '\', and ASCII letters
// are taken in lower case.
std::u16string Folded(std::u16string_view name) { return FoldedEntryName(name); }

bool SameEntry(const PckEntry& a, const PckEntry& b) {
  return std::char_traits<char16_t>::compare(a.name, b.name, kPckNameUnits) == 0 &&
         a.reserved1 == b.reserved1 && a.offset == b.offset && a.dataSize == b.dataSize &&
         a.storedSize == b.storedSize && a.reserved2 == b.reserved2;
}

}  // namespace

PckStatus PckArchive::Edit(const std::u16string& packagePath, const PckChanges& changes,
                           int32_t level, ProgressCallback progress, PckEditResult* result) {
  host::Host& h = host::Host::Current();
  *result = PckEditResult{};
  Close();
  failure_ = {};
  position_ = -1;

  // Two files that would be one entry: one of them would be lost without a word.
  result->clashes = PckFindNameClashes(changes);
  if (!result->clashes.empty()) {
    return Fail(PckStatus::kFileOperationError, result->clashes.front().second,
                u"the same entry name as " + result->clashes.front().first);
  }
  const bool deletes = !changes.deletions.empty() || !changes.deletedNames.empty();
  PckArchive* const other = changes.mergeFrom;
  if (other == this || (other && !other->file_)) {
    result->unopened = true;
    return Fail(PckStatus::kFileOpenError, packagePath, u"no other package is open to merge");
  }

  std::u16string target;
  host::PathKind kind;
  if (!host::InspectPath(packagePath, &target, &kind)) {
    result->unopened = true;
    return Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
  }
  // No other writer changes the package from before it is read until the new one
  // is in place: one that holds it is waited for, and then the package it left is
  // looked at again (a missing package may have been made meanwhile: it is edited,
  // never replaced). Create, called below for a missing package, keeps this hold.
  const OperationHold held(this, Holds(target));
  if (!held.before()) {
    const PckStatus status = TakeHold(packagePath, target);
    if (IsError(status)) {
      result->unopened = true;
      return status;
    }
    if (!host::InspectPath(packagePath, &target, &kind)) {
      result->unopened = true;
      return Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
    }
  }
  // A missing package is made of the files and the merged entries.
  const bool makesNew = kind == host::PathKind::kMissing && !deletes;
  if (makesNew && !other) {
    if (changes.files.empty()) return PckStatus::kSuccess;  // nothing to write
    // Nothing to edit: the package is made as Create makes it.
    const PckStatus status =
        Create(changes.baseDirectory, level, packagePath, changes.files, progress);
    if (IsError(status)) return status;
    result->created = true;
    result->added = entries_.size();
    for (const PckEntry& entry : entries_) result->encoded += entry.dataSize;
    return status;
  }
  EntryList checked;  // the table of the new package, as read back from the disk
  if (!makesNew) {
    const PckStatus opened = Open(packagePath);
    if (IsError(opened)) {
      result->unopened = true;
      Close();
      return opened;
    }
  }

  // A step that ends the edit without raising sets its status here: the result
  // says what it found, and failure() what it set.
  std::optional<PckStatus> ended;
  PckFailure failure;
  const PckStatus status = CatchWriterFailure(
      [&] {
        // Deletions first, against the package as it is.
        std::vector<bool> dropped(entries_.size(), false);
        if (deletes) {
          PckNameSelection deletions;
          for (const std::u16string& pattern : changes.deletions) deletions.Include(pattern);
          for (const std::u16string& name : changes.deletedNames) deletions.IncludeName(name);
          for (size_t k = 0; k < entries_.size(); ++k) {
            if (deletions.Selects(EntryNameView(entries_[k].name))) {
              dropped[k] = true;
              ++result->deleted;
            }
          }
          result->unmatched = deletions.UnmatchedIncludes();
          if (!result->unmatched.empty()) {
            result->deleted = 0;
            ended = Fail(PckStatus::kFileNotFound, result->unmatched.front(), u"matches no entry");
            return;
          }
        }

        // Every name is checked before anything is written, as Create checks them.
        const size_t baseLength = changes.baseDirectory.size();
        std::vector<std::u16string> names(changes.files.size());
        for (size_t k = 0; k < changes.files.size(); ++k) {
          std::u16string problem;
          names[k] = EntryNameOfFile(changes.files[k], baseLength, &problem);
          if (!problem.empty()) {
            ended = Fail(PckStatus::kFileOperationError, changes.files[k], std::move(problem));
            return;
          }
        }

        // The old package may lie in the tree added: it is never packed into itself.
        host::FileId packageId;
        const bool packageKnown = h.GetFileId(target, &packageId);

        // The plan: the entries kept, in table order, then the files added put in place
        // of the entries they replace or appended behind them.
        std::vector<PlannedEntry> plan;
        plan.reserve(entries_.size() + changes.files.size());
        std::unordered_map<std::u16string, size_t> byName;  // folded name -> plan index
        std::vector<size_t> again;  // plan indexes of later entries of a name already planned
        for (size_t k = 0; k < entries_.size(); ++k) {
          if (dropped[k]) continue;
          PlannedEntry& planned = plan.emplace_back();
          planned.carried = &entries_[k];
          if (!byName.emplace(Folded(EntryNameView(entries_[k].name)), plan.size() - 1).second) {
            again.push_back(plan.size() - 1);
          }
        }
        std::vector<bool> renewed(plan.size(), false);  // a kept entry that gets new data
        for (size_t k = 0; k < changes.files.size(); ++k) {
          if (packageKnown) {
            host::FileId id;
            if (h.GetFileId(changes.files[k], &id) && id == packageId) continue;
          }
          auto [at, fresh] = byName.emplace(Folded(names[k]), plan.size());
          if (fresh) {
            plan.push_back(PlannedEntry{&changes.files[k], std::move(names[k]), nullptr});
            ++result->added;
            continue;
          }
          PlannedEntry& planned = plan[at->second];
          if (planned.carried) {
            renewed[at->second] = true;
            ++result->replaced;
          }
          planned = PlannedEntry{&changes.files[k], std::move(names[k]), nullptr};
        }
        // The entries of the other package, as they are stored: of a name it holds
        // more than once, the last one.
        if (other) {
          const EntryList& theirs = other->entries_;
          std::unordered_map<std::u16string, size_t> lastOf;  // folded name -> index
          for (size_t k = 0; k < theirs.size(); ++k) {
            lastOf[Folded(EntryNameView(theirs[k].name))] = k;
          }
          for (size_t k = 0; k < theirs.size(); ++k) {
            std::u16string folded = Folded(EntryNameView(theirs[k].name));
            if (lastOf.at(folded) != k) continue;
            PlannedEntry taken;
            taken.carried = &theirs[k];
            taken.merged = true;
            auto [at, fresh] = byName.emplace(std::move(folded), plan.size());
            if (fresh) {
              plan.push_back(std::move(taken));
              ++result->added;
              continue;
            }
            PlannedEntry& planned = plan[at->second];
            if (planned.carried && !planned.merged) {
              renewed[at->second] = true;
              ++result->replaced;
            }
            planned = std::move(taken);
          }
        }
        // A name that got new data keeps one entry: the later ones of it go.
        std::vector<bool> gone(plan.size(), false);
        for (size_t index : again) {
          const size_t first = byName.at(Folded(EntryNameView(plan[index].carried->name)));
          if (renewed[first]) {
            gone[index] = true;
            ++result->deleted;
          }
        }
        if (result->replaced + result->added + result->deleted == 0) {
          ended = PckStatus::kSuccess;  // nothing changes: nothing is written
          return;
        }
        if (!again.empty()) {
          size_t kept = 0;
          for (size_t k = 0; k < plan.size(); ++k) {
            if (gone[k]) continue;
            if (kept != k) plan[kept] = std::move(plan[k]);
            ++kept;
          }
          plan.resize(kept);
        }

        // The new package, beside the real file of the old one.
        if (!host::MayReplaceFile(target)) {
          ended = Fail(PckStatus::kFileOpenError, packagePath, host::LastErrorText());
          return;
        }
        PendingFile pending;
        if (!pending.Begin(target)) {
          ended = Fail(PckStatus::kFileOpenError, packagePath, pending.reason());
          return;
        }
        EntryList written;
        PckEditResult counts = *result;
        PackageWriter writer(pending.file(), packagePath);
        Layout layout;
        layout.level = level;
        layout.from = file_.get();
        layout.fromSize = fileSize_;
        if (other) {
          layout.merged = other->file_.get();
          layout.mergedSize = other->fileSize_;
          other->position_ = -1;  // the copies move its stream too
        }
        layout.skip = packageKnown ? &packageId : nullptr;
        layout.progress = progress;
        layout.label = u"write data";
        LayoutTotals totals;
        position_ = -1;  // the copies may move the package's stream
        LayOutPackage(writer, plan, layout, &written, &totals);
        counts.copied = totals.copied;
        counts.encoded = totals.encoded;
        // The new package keeps what the old one was: its permissions, owner and group.
        if (!makesNew && !pending.file()->CopyAccessFrom(target)) {
          Raise(PckStatus::kFileOperationError, packagePath, host::LastErrorText());
        }
        if (!pending.Finish()) {
          Raise(PckStatus::kFileOperationError, packagePath, pending.reason());
        }
        // What is on the disk must read back as the table that was written.
        {
          PckArchive check;
          const PckStatus status = check.Open(pending.tempPath());
          bool same = !IsError(status) && check.entries().size() == written.size();
          for (size_t k = 0; same && k < written.size(); ++k) {
            same = SameEntry(check.entries()[k], written[k]);
          }
          if (!same) {
            Raise(PckStatus::kFileOperationError, packagePath,
                  u"the new package does not read back as it was written" +
                      (check.failure().reason.empty() ? std::u16string()
                                                      : u": " + check.failure().reason));
          }
          checked = std::move(check.entries_);
        }
        // The old package is let go before the new one takes its place (Windows
        // renames nothing over an open file).
        file_.reset();
        if (!pending.Commit()) {
          Raise(PckStatus::kFileOperationError, packagePath, pending.reason());
        }
        counts.created = makesNew;
        *result = std::move(counts);
      },
      packagePath, &failure);
  if (IsError(status)) {
    // Whatever failed, the object keeps the old package open, as it was.
    if (!file_) (void)Open(packagePath);
    position_ = -1;
    failure_ = std::move(failure);
    *result = PckEditResult{};
    return status;
  }
  if (ended) return *ended;

  // The object takes the new package. Its table was read back from the disk just
  // before the rename and is not decoded a second time.
  Close();
  file_ = h.OpenFile(packagePath, host::OpenMode::kRead);
  if (file_ && file_->SeekToEnd() && (fileSize_ = file_->Tell()) > 0) {
    entries_ = std::move(checked);
  } else {
    (void)Open(packagePath);  // as Create, whatever this finds
  }
  failure_ = {};
  path_ = packagePath;
  return PckStatus::kSuccess;
}

std::vector<PckNameClash> PckFindNameClashes(const PckChanges& changes) {
  std::vector<PckNameClash> clashes;
  std::unordered_map<std::u16string, size_t> first;  // folded name -> index in files
  const size_t baseLength = changes.baseDirectory.size();
  for (size_t k = 0; k < changes.files.size(); ++k) {
    std::u16string problem;
    const std::u16string name = EntryNameOfFile(changes.files[k], baseLength, &problem);
    if (!problem.empty()) continue;
    const auto [at, fresh] = first.emplace(Folded(name), k);
    if (!fresh) clashes.push_back({changes.files[at->second], changes.files[k]});
  }
  return clashes;
}
