// extract_command.cpp - writes every entry below "<package>.files", with an optional log.
#include <algorithm>
#include <new>
#include <unordered_set>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "console.h"
#include "entry_names.h"
#include "entry_reader.h"
#include "host/host.h"
#include "long_options.h"
#include "names.h"
#include "options.h"
#include "pending_file.h"

namespace {

// The directories that are known to exist below which files are written: each is
// made once, when the first file in it cannot be opened, and never tried again.
// Below the output root it also keeps which folders are known to be no link, so
// that nothing is written through a link planted inside the tree: each is looked
// at once per run (a folder this run made is none), never once per file.
class KnownDirectories {
 public:
  // `rootLength`: the length of the output root with its closing separator. The
  // root itself and the folders above it may be links; those below it may not.
  // npos: no folder is checked.
  explicit KnownDirectories(size_t rootLength = std::u16string::npos) : rootLength_(rootLength) {}

  bool Contains(std::u16string_view directory) const {
    return known_.count(std::u16string(directory)) != 0;
  }
  // `path`'s directory and every directory above it exist.
  void AddParentsOf(const std::u16string& path) {
    size_t end = path.rfind(host::kPathSeparator);
    if (end == std::u16string::npos || end == 0) return;
    // Files of one directory mostly come one after another.
    const std::u16string_view parent(path.data(), end);
    if (parent == lastParent_) return;
    lastParent_.assign(parent);
    if (!withParents_.insert(lastParent_).second) return;
    while (end != std::u16string::npos && end != 0) {
      known_.insert(path.substr(0, end));
      end = path.rfind(host::kPathSeparator, end - 1);
    }
  }
  void Add(const std::u16string& directory) { known_.insert(directory); }

  // Whether the folder that ends at position `end` of a path (the separator after
  // it) lies below the root and must be no link.
  bool Guards(size_t end) const {
    return rootLength_ != std::u16string::npos && end >= rootLength_;
  }
  // A folder below the root that is known to be no link: made by this run, or
  // looked at and found a real folder.
  void AddChecked(const std::u16string& folder) { checked_.insert(folder); }
  bool IsChecked(const std::u16string& folder) const { return checked_.count(folder) != 0; }

  // Looks at the folders between the root and `path`'s file, from the left, each
  // once per run, without following a link. False when one is a link, which goes to
  // *link. A folder that is missing ends the look: the ones from there on are made
  // by this run (MakeDirectoriesOf looks at any that is there when it would make it).
  bool FindLinkFree(const std::u16string& path, std::u16string* link) {
    const size_t end = path.rfind(host::kPathSeparator);
    if (end == std::u16string::npos || !Guards(end)) return true;
    const std::u16string_view parent(path.data(), end);
    if (parent == lastChecked_) return true;
    for (size_t i = rootLength_; i <= end; ++i) {
      if (path[i] != host::kPathSeparator) continue;
      prefix_.assign(path, 0, i);
      if (checked_.count(prefix_) != 0) continue;
      host::EntryKind kind;
      // Not told, missing or no folder: the open that follows reports it.
      if (!host::InspectEntry(prefix_, &kind) || kind == host::EntryKind::kMissing ||
          kind == host::EntryKind::kOther) {
        return true;
      }
      if (kind == host::EntryKind::kLink) {
        *link = prefix_;
        return false;
      }
      checked_.insert(prefix_);
    }
    lastChecked_.assign(parent);
    return true;
  }

 private:
  size_t rootLength_;
  std::unordered_set<std::u16string> known_;
  std::unordered_set<std::u16string> withParents_;  // known together with their parents
  std::u16string lastParent_;                       // the last one added to withParents_
  std::unordered_set<std::u16string> checked_;      // below the root, known to be no link
  std::u16string lastChecked_;  // the folder of the last file whose folders all passed
  std::u16string prefix_;       // scratch
};

// Why nothing is written through the folder `link`.
std::u16string LinkReason(const std::u16string& link) {
  return Format(u"%s is a link: nothing is written through it", {link});
}

// Creates the missing directories of `path` from the left, as the original does
// when the first open fails; the last part is the file. Each folder below the root
// that was there already and has not been looked at is looked at now: false, with
// the reason, when it is a link.
bool MakeDirectoriesOf(const std::u16string& path, KnownDirectories* known,
                       std::u16string* reason) {
  host::Host& h = host::Host::Current();
  std::u16string prefix;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != host::kPathSeparator) continue;
    prefix.assign(path, 0, i);
    if (known && known->Contains(prefix)) continue;
    const bool guarded = known && known->Guards(i);
    if (h.MakeDirectory(prefix)) {
      if (Verbose()) PrintFormat(u" make dir : %s\n", {prefix});
      if (known) known->Add(prefix);
      if (guarded) known->AddChecked(prefix);
    } else if (guarded && !known->IsChecked(prefix)) {
      host::EntryKind kind;
      if (host::InspectEntry(prefix, &kind)) {
        if (kind == host::EntryKind::kLink) {
          *reason = LinkReason(prefix);
          return false;
        }
        if (kind == host::EntryKind::kDirectory) known->AddChecked(prefix);
      }
    }
  }
  return true;
}

// Writes the `present` bytes at `data` (at most `size`) and makes the file `size`
// bytes long, the rest zero: the zeros are not written but left to the extension
// of the file (a hole where the file system keeps sparse files), so that a size
// claimed beyond the data costs neither memory nor, mostly, disk.
bool WriteSized(host::File& file, const uint8_t* data, uint32_t present, uint32_t size) {
  if (present != 0 && file.Write(data, present) != present) return false;
  static const uint8_t kZero = 0;
  return size <= present || (file.Seek(int64_t{size} - 1) && file.Write(&kZero, 1) == 1);
}

// WriteSized to the file just made, then closes it. On failure the system's reason
// goes to *reason; the caller removes the file.
bool WriteAndClose(host::File& file, const uint8_t* data, uint32_t present, uint32_t size,
                   std::u16string* reason) {
  if (!WriteSized(file, data, present, size)) {
    *reason = host::LastErrorText();
    file.Close();
    return false;
  }
  if (!file.Close()) {
    *reason = host::LastErrorText();
    return false;
  }
  return true;
}

// Files at least this large have their space set aside before they are written
// (one call more per file, worth it only for large ones).
constexpr uint32_t kReserveFrom = 1u << 20;
// Files at least this large are written under a temporary name beside their own and
// renamed into place once complete, also when nothing is there yet: a process killed
// while writing one (SIGKILL, which nothing can catch) leaves the temporary file, never
// a cut file under the entry's name. Smaller files are one write each, made in place:
// two calls more for each (a check and the rename) would slow a tree of many small
// files far more than they are worth, and a second extraction replaces them whole.
constexpr uint32_t kWholeFrom = 1u << 20;

// Replaces what is at `path` whole: the bytes go to a temporary file beside it,
// which is renamed over it once complete, so a failure leaves the old file as it
// was. A link at `path` is replaced, never written through. Missing directories
// are made when the temporary file cannot be made at first.
// Of the `size` bytes, `present` are at `data` and the rest are zero.
bool ReplaceWhole(const std::u16string& path, uint32_t size, const uint8_t* data, uint32_t present,
                  KnownDirectories* known, std::u16string* reason) {
  if (!host::MayReplaceFile(path)) {
    *reason = host::LastErrorText();
    return false;
  }
  PendingFile pending;
  if (!pending.Begin(path)) {
    if (!MakeDirectoriesOf(path, known, reason)) return false;
    if (!pending.Begin(path)) {
      *reason = pending.reason();
      return false;
    }
  }
  if (present >= kReserveFrom) pending.file()->Reserve(present);
  if (!WriteSized(*pending.file(), data, present, size)) {
    *reason = host::LastErrorText();
    pending.Abandon();
    return false;
  }
  // Replaced in one step; not waited for on the disk, as a file written in place
  // was not either: a wait per file would make a second extraction many times slower.
  if (!pending.Commit(/*durable=*/false)) {
    *reason = pending.reason();
    return false;
  }
  if (known) known->AddParentsOf(path);
  return true;
}

// WriteOutputFile, remembering in `known` which directories exist. A file is never
// left cut: a small target that does not exist is made new and written directly
// (removed again when a write fails, or when the process is interrupted meanwhile);
// one that exists, and every large one (kWholeFrom), is written through a temporary
// file beside it and renamed into place.
// A path that leads to `package` (the file being read) is refused: the package
// would be replaced while it is read.
// Of the `size` bytes of the file, `present` are at `data` and the rest are zero.
bool WriteFileBelow(const std::u16string& path, uint32_t size, const uint8_t* data,
                    uint32_t present, KnownDirectories* known, const PckArchive* package,
                    std::u16string* reason) {
  host::Host& h = host::Host::Current();
  if (size >= kWholeFrom) {
    if (package && package->IsPackageFile(path)) {
      *reason = u"is the package being read";
      return false;
    }
    return ReplaceWhole(path, size, data, present, known, reason);
  }
  auto file = h.OpenFile(path, host::OpenMode::kCreateNew);
  if (!file && !host::LastErrorMeansExists()) {
    if (!MakeDirectoriesOf(path, known, reason)) return false;
    file = h.OpenFile(path, host::OpenMode::kCreateNew);
  }
  if (!file) {
    if (!host::LastErrorMeansExists()) {
      *reason = host::LastErrorText();
      return false;
    }
    if (known) known->AddParentsOf(path);
    // Only a path that exists can be the package: a file made new never is.
    if (package && package->IsPackageFile(path)) {
      *reason = u"is the package being read";
      return false;
    }
    return ReplaceWhole(path, size, data, present, known, reason);
  }
  if (known) known->AddParentsOf(path);
  host::RemoveOnInterrupt(path);
  // A large file's space is set aside in one step: the writes then go quicker.
  if (present >= kReserveFrom) file->Reserve(present);
  const bool written = WriteAndClose(*file, data, present, size, reason);
  if (!written) h.RemoveFile(path);
  host::ForgetOnInterrupt(path);
  return written;
}

// Why a name that StaysBelowRoot refuses is not written.
std::u16string_view RefusalReason(std::u16string_view name) {
  if (name.empty()) return u"an entry without a name is not written";
  if constexpr (host::kWindowsNames) {
    // Refused for leading out, or else for a component Windows would not keep.
    const char16_t first = static_cast<char16_t>(name[0] | 0x20);  // a letter in lower case
    bool leadsOut = name[0] == u'\\' || name[0] == u'/' ||
                    (name.size() >= 2 && name[1] == u':' && first >= u'a' && first <= u'z');
    size_t start = 0;
    while (!leadsOut && start <= name.size()) {
      size_t end = name.find(u'\\', start);
      if (end == std::u16string_view::npos) end = name.size();
      leadsOut = name.substr(start, end - start) == u"..";
      start = end + 1;
    }
    if (!leadsOut) return u"no plain file name on this system";
  }
  return u"leads out of the output folder";
}

// The pieces of an entry read in pieces, written into its file at their offsets.
// The first write that fails ends the writing and keeps the system's reason; the
// decoding goes on, so that the entry's status is known all the same.
class PieceFile {
 public:
  explicit PieceFile(host::File* file) : file_(file) {}
  void Write(uint64_t offset, const uint8_t* data, size_t size) {
    if (failed_ || !file_) return;
    if ((static_cast<int64_t>(offset) != at_ && !file_->Seek(static_cast<int64_t>(offset))) ||
        file_->Write(data, size) != size) {
      failed_ = true;
      reason_ = host::LastErrorText();
      return;
    }
    at_ = static_cast<int64_t>(offset + size);
  }
  bool failed() const { return failed_; }
  const std::u16string& reason() const { return reason_; }

 private:
  host::File* file_;
  int64_t at_ = 0;
  bool failed_ = false;
  std::u16string reason_;
};

// The target's name in the deepest folder above it that is there: where the
// temporary file of a target whose folder is still to be made can wait (named
// after the target, as beside it).
std::u16string PlaceAbove(const std::u16string& target) {
  size_t end = target.rfind(host::kPathSeparator);
  const std::u16string name = target.substr(end == std::u16string::npos ? 0 : end + 1);
  while (end != std::u16string::npos && end != 0) {
    const std::u16string folder = target.substr(0, end);
    host::EntryKind kind;
    if (host::InspectEntry(folder, &kind) && kind == host::EntryKind::kDirectory) {
      return folder + host::kPathSeparator + name;
    }
    end = folder.rfind(host::kPathSeparator);
  }
  // The current folder, or the top of an absolute path.
  return end == 0 ? target.substr(0, 1) + name : name;
}

// The next entry of `reader`, one that reads in pieces, extracted to `target`
// with the lines, the files and the failures of an entry decoded whole: it is
// decoded straight into a temporary file beside its target (as every file of a
// megabyte or more is written) and renamed over it once complete. Nothing is made
// for an entry that fails to decode: when the target's folder is missing, the
// temporary file waits in the deepest folder above it that is there, and only
// once the entry is known to decode are the folders made and the file renamed
// into place (where that rename is refused, as across volumes, the entry is
// decoded again beside its target). Pieces go nowhere when the file is refused.
// Returns the entry's status.
PckStatus ExtractInPieces(PckEntryReader& reader, PckArchive& archive, const PckEntry& entry,
                          std::u16string_view name, const std::u16string& target,
                          KnownDirectories* known, ExtractChoice* choice) {
  const bool below = StaysBelowRoot(name);
  std::u16string link;
  const bool linkFree = below && known->FindLinkFree(target, &link);
  PendingFile pending;
  std::u16string reason;
  bool opened = false;
  bool folderMissing = false;
  if (linkFree) {
    if (archive.IsPackageFile(target)) {
      reason = u"is the package being read";
    } else if (!host::MayReplaceFile(target)) {
      reason = host::LastErrorText();
    } else {
      opened = pending.Begin(target);
      folderMissing = !opened;
      if (folderMissing) opened = pending.BeginBeside(PlaceAbove(target), target);
    }
  }
  PieceFile out(opened ? pending.file() : nullptr);
  const PckArchive::PieceWriter write = [&out](uint64_t at, const uint8_t* data, size_t size) {
    out.Write(at, data, size);
  };
  uint64_t decoded = 0;
  const PckStatus status = reader.NextInPieces(write, &decoded);
  if (IsError(status)) {
    pending.Abandon();
    PrintFormat(u" %s : %s\n", {StatusText(status), name});
    if (choice) ++choice->failures;
    PrintDiagnostic(archive.failure().subject, archive.failure().reason);
    return status;
  }
  if (!below) {
    PrintFormat(u" file operation error : %s\n", {name});
    if (choice) ++choice->failures;
    PrintDiagnostic(name, RefusalReason(name));
    return status;
  }
  const bool cut = choice && decoded < entry.dataSize;
  if (cut) {
    ++choice->failures;
    PrintDiagnostic(name, EntryDamage(archive, entry, status, static_cast<size_t>(decoded)));
  }
  const auto fail = [&](const std::u16string& subject, const std::u16string& why) {
    pending.Abandon();
    PrintFormat(u" file operation error : %s\n", {name});
    if (choice && !cut) ++choice->failures;
    PrintDiagnostic(subject, why);
    return status;
  };
  if (!linkFree) return fail(std::u16string(name), LinkReason(link));
  if (folderMissing && !MakeDirectoriesOf(target, known, &reason)) return fail(target, reason);
  if (!opened && !folderMissing) return fail(target, reason);
  // A stream that ended early: the file still gets dataSize bytes, the rest zero.
  const auto extend = [&entry, decoded](host::File* file) {
    static const uint8_t kZero = 0;
    return decoded == entry.dataSize ||
           (file->Seek(int64_t{entry.dataSize} - 1) && file->Write(&kZero, 1) == 1);
  };
  bool placed = false;
  if (opened) {
    if (out.failed()) return fail(target, out.reason());
    if (!extend(pending.file())) return fail(target, host::LastErrorText());
    placed = pending.Commit(/*durable=*/false);
    if (!placed && !folderMissing) return fail(target, pending.reason());
  }
  if (!placed) {
    // The file could not wait above its missing folder, or not be renamed from
    // there: decoded again beside its target.
    if (!pending.Begin(target)) return fail(target, pending.reason());
    out = PieceFile(pending.file());
    uint64_t again = 0;
    if (IsError(archive.ReadEntryInPieces(entry, write, &again)) || again != decoded) {
      return fail(target, archive.failure().reason);
    }
    if (out.failed()) return fail(target, out.reason());
    if (!extend(pending.file())) return fail(target, host::LastErrorText());
    if (!pending.Commit(/*durable=*/false)) return fail(target, pending.reason());
  }
  known->AddParentsOf(target);
  return status;
}

}  // namespace

int WriteOutputFile(const std::u16string& path, uint32_t size, const uint8_t* data,
                    std::u16string* reason) {
  std::u16string ignored;
  const bool written =
      WriteFileBelow(path, size, data, size, nullptr, nullptr, reason ? reason : &ignored);
  return written ? 0 : -1;
}

void AppendLogLine(const PckEntry& entry) {
  host::Host& h = host::Host::Current();
  if (toolOptions.firstLog) {
    h.RemoveFile(u"log.txt");
    toolOptions.firstLog = 0;
  }
  auto file = h.OpenFile(u"log.txt", host::OpenMode::kAppend);
  if (!file) return;
  const std::u16string line = Format(
      u"%s,%d,%d,%d", {EntryNameView(entry.name), static_cast<int32_t>(entry.storedSize),
                       static_cast<int32_t>(entry.dataSize), static_cast<int32_t>(entry.offset)});
  // A character without a code page 936 form is written as '?'.
  std::string bytes;
  if (!host::Utf16ToCp936(line, &bytes)) {
    bytes.clear();
    for (char16_t c : line) {
      std::string one;
      bytes += host::Utf16ToCp936(std::u16string_view(&c, 1), &one) ? one : std::string("?");
    }
  }
  bytes += "\r\n";
  file->Write(bytes.data(), bytes.size());
  file->Close();
}

int ExtractAll(PckArchive& archive, const std::u16string& root, ExtractChoice* choice) {
  PckStatus status = PckStatus::kSuccess;
  // The entries are read in place: the archive keeps them unchanged while it reads.
  const EntryList& entries = archive.entries();
  std::vector<size_t> chosen;
  chosen.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!choice || !choice->select || choice->select(entries[i])) chosen.push_back(i);
  }
  const int32_t total = static_cast<int32_t>(chosen.size());
  // Entries are decoded ahead on the workers; every line and file below is made
  // here, in table order, as without them.
  PckEntryReader reader(&archive, std::move(chosen), PckLargeEntries::kInPieces);
  KnownDirectories known(root.size());
  ByteBuffer buffer;
  std::u16string target;
  std::u16string reason;
  std::u16string link;
  int32_t n = 1;
  while (reader.HasNext()) {
    const PckEntry& entry = reader.NextEntry();
    if (toolOptions.logEntries) AppendLogLine(entry);
    ConsoleProgress(n++, total, u"extract data");
    const std::u16string_view name = EntryNameView(entry.name);
    if (reader.NextReadsInPieces()) {
      target = root;
      for (char16_t c : name) target.push_back(c == u'\\' ? host::kPathSeparator : c);
      status = ExtractInPieces(reader, archive, entry, name, target, &known, choice);
      continue;
    }
    status = reader.Next(&buffer);
    if (IsError(status)) {
      PrintFormat(u" %s : %s\n", {StatusText(status), name});
      if (choice) ++choice->failures;
      PrintDiagnostic(archive.failure().subject, archive.failure().reason);
      continue;
    }
    if (!StaysBelowRoot(name)) {
      PrintFormat(u" file operation error : %s\n", {name});
      if (choice) ++choice->failures;
      PrintDiagnostic(name, RefusalReason(name));
      continue;
    }
    // A stream that ends early decodes without an error; a run with long options
    // counts it as the damage --test reports (the original's run keeps it quiet).
    const bool cut = choice && buffer.size() < entry.dataSize;
    if (cut) {
      ++choice->failures;
      PrintDiagnostic(name, EntryDamage(archive, entry, status, buffer.size()));
    }
    try {
      target = root;
      for (char16_t c : name) target.push_back(c == u'\\' ? host::kPathSeparator : c);
      if (!known.FindLinkFree(target, &link)) {
        PrintFormat(u" file operation error : %s\n", {name});
        if (choice && !cut) ++choice->failures;
        PrintDiagnostic(name, LinkReason(link));
        continue;
      }
      // A stream that ended early leaves the buffer short; the file still gets
      // dataSize bytes, the missing ones zero (not held in memory).
      const uint32_t present =
          static_cast<uint32_t>(std::min<size_t>(buffer.size(), entry.dataSize));
      if (!WriteFileBelow(target, entry.dataSize, buffer.data(), present, &known, &archive,
                          &reason)) {
        PrintFormat(u" file operation error : %s\n", {name});
        if (choice && !cut) ++choice->failures;
        PrintDiagnostic(target, reason);
      }
    } catch (const std::bad_alloc&) {
      // Like an entry too large to read: this entry fails, the next ones go on.
      ByteBuffer().swap(buffer);
      status = PckStatus::kFileOperationError;
      PrintFormat(u" %s : %s\n", {StatusText(status), name});
      if (choice && !cut) ++choice->failures;
      PrintDiagnostic(name, u"not enough memory");
    }
  }
  return static_cast<int>(status);
}

int ExtractCommand() {
  PckArchive archive;
  if (!MountPackage(&archive)) return 0;
  return ExtractAll(archive, *toolOptions.packagePath + u".files" + host::kPathSeparator);
}
