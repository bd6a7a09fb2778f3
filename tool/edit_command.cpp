// edit_command.cpp - --add, --delete and --merge: changes a package in place.
#include <new>
#include <string>

#include "archive.h"
#include "commands.h"
#include "console.h"
#include "file_search.h"
#include "host/host.h"
#include "long_options.h"

namespace {

std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

int Run(const LongOptions& options) {
  PckChanges changes;
  // Names given by their bytes (--hex-names) are names, not patterns.
  (options.hexNames ? changes.deletedNames : changes.deletions) = options.deletes;
  if (options.hasAdd) {
    // The folder string ends in the separator, as for -c; the file search names the
    // files below it exactly as -c does.
    std::u16string directory = options.addDir;
    const bool endsInSeparator = directory.back() == host::kPathSeparator ||
                                 (host::kWindowsNames && directory.back() == u'/');
    if (!endsInSeparator) directory.push_back(host::kPathSeparator);
    // The package itself may lie in the tree: it is never added to itself.
    host::FileId packageId;
    const bool packageExists = host::Host::Current().GetFileId(options.package, &packageId);
    SearchError error;
    if (!CollectFiles(directory, &changes.files, packageExists ? &packageId : nullptr, &error,
                      options.sort ? SearchOrder::kNtfs : SearchOrder::kHost)) {
      PrintDiagnostic(error.path, error.reason);
      // A folder that cannot be searched at all is a bad argument; an item in it that
      // cannot be taken is a failure of the run.
      return error.root ? kExitUsage : kExitFailed;
    }
    // Every name that cannot be stored, named at once: nothing is written.
    if (!ReportNameProblems(directory, changes.files)) return kExitFailed;
    changes.baseDirectory = std::move(directory);
  }

  // --merge: the entries of another package, taken as they are stored.
  PckArchive merged;
  if (options.hasMerge) {
    if (!OpenForLongRun(&merged, options.mergeFrom)) return kExitUsage;
    if (merged.IsPackageFile(options.package)) {
      PrintDiagnostic(options.mergeFrom, u"is the package it would be merged into");
      return kExitUsage;
    }
    changes.mergeFrom = &merged;
  }

  PckArchive archive;
  SayWhenWaiting(&archive);
  PckEditResult result;
  const PckStatus status =
      archive.Edit(options.package, changes, options.level, ConsoleProgress, &result);
  EndProgress();
  if (IsError(status)) {
    const PckFailure& failure = archive.failure();
    if (!result.unmatched.empty()) {
      for (const std::u16string& pattern : result.unmatched) {
        // Named as the user gave it: the hex, with --hex-names.
        std::u16string given = pattern;
        for (size_t k = 0; options.hexNames && k < options.deletes.size(); ++k) {
          if (options.deletes[k] == pattern) given = options.deletesHex[k];
        }
        PrintDiagnostic(u"--delete " + given, u"matches no entry");
      }
      return kExitFailed;
    }
    if (!result.clashes.empty()) {
      // Every pair, so that one run shows all there is to rename.
      for (const PckNameClash& clash : result.clashes) {
        PrintDiagnostic(clash.second, u"the same entry name as " + clash.first);
      }
      PrintDiagnostic(options.package, u"nothing written: files of one entry name");
      return kExitFailed;
    }
    if (result.unopened) {
      std::u16string reason(StatusText(status));
      if (!failure.reason.empty() && failure.reason != reason) reason += u": " + failure.reason;
      PrintDiagnostic(options.package, reason);
      return kExitUsage;
    }
    PrintDiagnostic(failure.subject, failure.reason);
    return kExitFailed;
  }
  if ((options.hasAdd || options.hasMerge) && !archive.IsOpen()) {
    // No package, and no files to make one of: an empty package is not made.
    PrintDiagnostic(options.package, options.hasAdd
                                         ? u"not made: no files below " + options.addDir
                                         : u"not made: " + options.mergeFrom + u" holds no entries");
    return kExitFailed;
  }
  // The run's result, on standard output: one line.
  PrintData(u"replaced " + Decimal(result.replaced) + u", added " + Decimal(result.added) +
            u", deleted " + Decimal(result.deleted) + u", copied " + Decimal(result.copied) +
            u" bytes, encoded " + Decimal(result.encoded) + u" bytes\n");
  return kExitSuccess;
}

}  // namespace

int EditCommand(const LongOptions& options) {
  // The library reports running out of memory itself; the search may run out too.
  try {
    return Run(options);
  } catch (const std::bad_alloc&) {
    EndProgress();
    PrintDiagnostic(options.package, u"not enough memory");
    return kExitFailed;
  }
}
