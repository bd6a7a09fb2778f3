// file_search.cpp - the recursive file search of the create command.
#include "file_search.h"

#include <algorithm>
#include <vector>

#include "console.h"
#include "ntfs_order.h"

namespace {

// The state the recursion of Collect shares: `open` holds the identities of the directories on the
// current path, so it grows and shrinks with the depth, and `error` is filled only by the first
// stop.
struct Search {
  host::Host& host;
  FileList* files;
  const host::FileId* exclude;
  SearchOrder order;
  std::vector<host::FileId> open;  // the directories on the current path
  SearchError error;
};

// A path as the user knows it: without the separator the search appends.
std::u16string Shown(const std::u16string& path) {
  // The size check keeps a root of one separator as it is: "a/b/" is shown as "a/b", while "/"
  // stays "/".
  if (path.size() > 1 && path.back() == host::kPathSeparator) {
    return path.substr(0, path.size() - 1);
  }
  return path;
}

// Returns false so that a caller can end with `return Stop(...)`. Every caller above passes that
// false straight up, so the first item stopped at is the one kept.
bool Stop(Search& search, const std::u16string& path, std::u16string reason) {
  search.error.path = Shown(path);
  search.error.reason = std::move(reason);
  return false;
}

// `directory` must end in the host separator, because item names are appended to it directly.
// `root` is true only for the call made by CollectFiles.
bool Collect(Search& search, const std::u16string& directory, bool root) {
  host::FileId id;
  // A directory whose identity cannot be had is not pushed, so loops through it are not caught.
  // The pop at the end checks the same `known`, which keeps pushes and pops paired.
  const bool known = search.host.GetFileId(directory, &id);
  if (known) {
    // A link back to a directory on the current path would be searched forever.
    if (std::find(search.open.begin(), search.open.end(), id) != search.open.end()) {
      return Stop(search, directory, u"a link to a folder that contains it (a loop)");
    }
    search.open.push_back(id);
  }
  std::vector<host::DirItem> items;
  if (!search.host.ListDirectory(directory, &items)) {
    // Only a listing that fails sets `root`, and it is true only for the top directory. A nested
    // directory that cannot be listed reports false.
    search.error.root = root;
    return Stop(search, directory, host::LastErrorText());
  }
  // With kHost the listing's own order is kept as it comes.
  if (search.order == SearchOrder::kNtfs) {
    std::sort(items.begin(), items.end(), [](const host::DirItem& a, const host::DirItem& b) {
      return PckNtfsNameLess(a.name, b.name);
    });
  }
  for (const host::DirItem& item : items) {
    std::u16string path = directory + item.name;
    // A problem the listing reports for an item stops the whole search at that item's path.
    if (!item.problem.empty()) return Stop(search, path, item.problem);
    if (item.isDirectory) {
      if (item.name == u"." || item.name == u"..") continue;
      // The appended separator keeps Collect's precondition for the subdirectory; Shown strips it
      // again in any error.
      path += host::kPathSeparator;
      if (!Collect(search, path, false)) return false;
      continue;
    }
    if (item.isOther) return Stop(search, path, u"not a regular file");
    host::FileId fileId;
    // The listing's index tells most files apart from the package without asking.
    if (search.exclude && (item.index == 0 || item.index == search.exclude->index) &&
        search.host.GetFileId(path, &fileId) && fileId == *search.exclude) {
      continue;
    }
    search.files->push_back(std::move(path));
  }
  if (known) search.open.pop_back();
  return true;
}

}  // namespace

bool CollectFiles(const std::u16string& directory, FileList* files, const host::FileId* exclude,
                  SearchError* error, SearchOrder order) {
  Search search{host::Host::Current(), files, exclude, order, {}, {}};
  if (Collect(search, directory, true)) return true;
  // On failure the files appended before the stop stay in *files; only the error is handed out.
  if (error) *error = std::move(search.error);
  return false;
}

bool ReportNameProblems(const std::u16string& directory, const FileList& files) {
  const std::vector<PckNameProblem> problems = PckFindNameProblems(directory, files);
  // At most kShownNameProblems lines name a file; the rest are only counted.
  for (size_t k = 0; k < problems.size() && k < kShownNameProblems; ++k) {
    PrintDiagnostic(problems[k].path, problems[k].reason);
  }
  // With 23 problems, 20 lines are printed and then "and 3 more files"; with 21 the last line
  // reads "and 1 more file".
  if (problems.size() > kShownNameProblems) {
    const size_t more = problems.size() - kShownNameProblems;
    PrintDiagnostic(u"", Format(u"and %d more %s whose names cannot be stored",
                                {static_cast<int64_t>(more), more == 1 ? u"file" : u"files"}));
  }
  return problems.empty();
}
