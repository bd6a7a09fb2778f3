// diff_command.cpp - --diff OLD NEW: one line (or JSON object) per entry name added,
// modified or deleted, and with --patch the package of NEW's added and modified
// entries, their stored bytes copied as they are.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "console.h"
#include "long_options.h"
#include "name_match.h"
#include "names.h"
#include "package_diff.h"

namespace {

const char* TypeName(PckChange change) {
  switch (change) {
    case PckChange::kAdded:
      return "added";
    case PckChange::kModified:
      return "modified";
    case PckChange::kDeleted:
      break;
  }
  return "deleted";
}

char16_t Letter(PckChange change) {
  switch (change) {
    case PckChange::kAdded:
      return u'A';
    case PckChange::kModified:
      return u'M';
    case PckChange::kDeleted:
      break;
  }
  return u'D';
}

using Digests = std::unordered_map<size_t, PckDigest>;

// The SHA-256 of the data of the entries at `chosen` (table positions) of `archive`;
// a damaged entry gets none and is named on standard error, unless `named` holds it
// (the comparison named it already).
void HashAll(PckArchive* archive, const std::u16string& package, std::vector<size_t> chosen,
             const std::vector<size_t>& named, Digests* digests) {
  PckHashEntries(archive, std::move(chosen),
                 [&](size_t index, const PckDigest* digest, const PckFailure& damage) {
                   if (digest) {
                     (*digests)[index] = *digest;
                   } else if (std::find(named.begin(), named.end(), index) == named.end()) {
                     PrintDiagnostic(package + u": " + damage.subject, damage.reason);
                   }
                 });
}

void AppendDigest(std::string* out, const char* key, const Digests& digests, size_t index) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  const auto found = digests.find(index);
  if (found == digests.end()) {
    *out += "null";
  } else {
    *out += '"' + PckDigestHex(found->second) + '"';
  }
}

void AppendSizes(std::string* out, const char* prefix, const PckEntry& entry) {
  *out += ",\"";
  *out += prefix;
  *out += "size\":" + std::to_string(entry.dataSize);
  *out += ",\"";
  *out += prefix;
  *out += "stored\":" + std::to_string(entry.storedSize);
}

}  // namespace

int DiffCommand(const LongOptions& options, PckNameSelection* selection) {
  PckArchive older;
  PckArchive newer;
  if (!OpenForLongRun(&older, options.package)) return kExitUsage;
  if (!OpenForLongRun(&newer, options.newPackage)) return kExitUsage;
  if (options.hasPatch && (older.IsPackageFile(options.patch) || newer.IsPackageFile(options.patch))) {
    PrintDiagnostic(options.patch, u"is a package being compared: give the patch another path");
    return kExitUsage;
  }

  PckDiffResult result;
  PckFailure failure;
  // Without patterns every name is compared: no filter to ask.
  const bool narrowed =
      !options.includes.empty() || !options.excludes.empty() || !options.filesFrom.empty();
  PckNameFilter filter;
  if (narrowed) {
    filter = [selection](std::u16string_view name) { return selection->Selects(name); };
  }
  const PckStatus status = PckDiffPackages(&older, &newer, filter, &result, &failure);
  if (IsError(status)) {
    PrintDiagnostic(options.newPackage, failure.reason);
    return kExitUsage;
  }
  const EntryList& olds = older.entries();
  const EntryList& news = newer.entries();

  // A damaged entry is a difference (its data cannot be shown to be the same): it is
  // listed as modified, and named here with what is wrong with it.
  std::vector<size_t> oldNamed;
  std::vector<size_t> newNamed;
  for (const PckDifference& difference : result.differences) {
    if (!difference.olderDamaged && !difference.newerDamaged) continue;
    // `damage` is the old side's when it is damaged, else the new side's.
    if (difference.olderDamaged) {
      oldNamed.push_back(difference.older);
    } else {
      newNamed.push_back(difference.newer);
    }
    const std::u16string& package =
        difference.olderDamaged ? options.package : options.newPackage;
    PrintDiagnostic(package + u": " + difference.damage.subject, difference.damage.reason);
  }

  Digests oldDigests;
  Digests newDigests;
  if (options.hash) {
    std::vector<size_t> oldChosen;
    std::vector<size_t> newChosen;
    for (const PckDifference& difference : result.differences) {
      if (difference.older != kPckNoEntry) oldChosen.push_back(difference.older);
      if (difference.newer != kPckNoEntry) newChosen.push_back(difference.newer);
    }
    HashAll(&older, options.package, std::move(oldChosen), oldNamed, &oldDigests);
    HashAll(&newer, options.newPackage, std::move(newChosen), newNamed, &newDigests);
  }

  uint64_t counts[3] = {0, 0, 0};
  std::string json;
  std::u16string text;
  for (const PckDifference& difference : result.differences) {
    ++counts[static_cast<int>(difference.change)];
    const bool deleted = difference.change == PckChange::kDeleted;
    const PckEntry& entry = deleted ? olds[difference.older] : news[difference.newer];
    const std::u16string_view name = EntryNameView(entry.name);
    if (!options.json) {
      text.push_back(Letter(difference.change));
      text.push_back(u'\t');
      text += ShownOnConsole(name);
      text.push_back(u'\n');
      if (text.size() >= (128u << 10)) {
        PrintData(text);
        text.clear();
      }
      continue;
    }
    json += "{\"type\":\"";
    json += TypeName(difference.change);
    json += "\",\"name\":";
    AppendJsonString(&json, name);
    AppendSizes(&json, "", entry);
    if (difference.change == PckChange::kModified) {
      const PckEntry& old = olds[difference.older];
      AppendSizes(&json, "old_", old);
      if (EntryNameView(old.name) != name) {
        json += ",\"old_name\":";
        AppendJsonString(&json, EntryNameView(old.name));
      }
      if (difference.olderDamaged || difference.newerDamaged) {
        json += ",\"damaged\":\"";
        json += difference.olderDamaged && difference.newerDamaged ? "both"
                : difference.olderDamaged                          ? "old"
                                                                   : "new";
        json += '"';
      }
    }
    if (options.hash) {
      if (deleted) {
        AppendDigest(&json, "sha256", oldDigests, difference.older);
      } else {
        AppendDigest(&json, "sha256", newDigests, difference.newer);
        if (difference.change == PckChange::kModified) {
          AppendDigest(&json, "old_sha256", oldDigests, difference.older);
        }
      }
    }
    if (HasEscapedBytes(name)) json += ",\"name_bytes\":\"" + NameBytesHex(name) + '"';
    json += "}\n";
    FlushJson(&json, false);
  }
  if (options.json) {
    json += "{\"type\":\"summary\",\"added\":" + std::to_string(counts[0]) +
            ",\"modified\":" + std::to_string(counts[1]) +
            ",\"deleted\":" + std::to_string(counts[2]) +
            ",\"unchanged\":" + std::to_string(result.pairs - counts[1]) +
            ",\"decoded\":" + std::to_string(result.decoded) + "}\n";
    FlushJson(&json, true);
  } else if (!text.empty()) {
    PrintData(text);
  }
  // An --include that matched no name of either package is a mistake of the command
  // line: the answer would not be about what was asked.
  if (ReportUnmatchedIncludes(*selection)) return kExitUsage;

  if (!options.hasPatch) return result.differences.empty() ? kExitSuccess : kExitFailed;
  // NEW's added and modified entries, in NEW's order, as NEW stores them.
  std::vector<size_t> chosen;
  for (const PckDifference& difference : result.differences) {
    if (difference.newer != kPckNoEntry) chosen.push_back(difference.newer);
  }
  PckArchive patch;
  SayWhenWaiting(&patch);
  const PckStatus written =
      patch.CreateFrom(options.patch, &newer, chosen, options.level, ConsoleProgress);
  EndProgress();
  if (IsError(written)) {
    std::u16string reason(StatusText(written));
    const PckFailure& why = patch.failure();
    if (!why.reason.empty() && why.reason != reason) reason += u": " + why.reason;
    PrintDiagnostic(why.subject.empty() ? options.patch : why.subject, reason);
    return kExitUsage;
  }
  return kExitSuccess;
}
