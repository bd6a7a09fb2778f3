// archive.h - PckArchive: opening, reading, creating and repacking one package.
//
// Paths are UTF-16 strings in the host's own form ('/' between levels on Linux,
// '\' on Windows). Each operation that can fail returns a PckStatus and prints
// nothing; running out of memory throws std::bad_alloc, and nothing else leaves
// the library. A PckArchive is used by one thread at a time.
#ifndef QUILLO_ARCHIVE_H_
#define QUILLO_ARCHIVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "format.h"
#include "status.h"

// The type of the package stream belongs to the library's host layer, which is
// not part of the public headers; only its name is needed here.
namespace host {
class File;
class Hold;
}  // namespace host

// How the writers lay out a package (package_writer.h, private to the library).
struct PlannedEntry;

// One entry in memory. `name` is the relative path in UTF-16 with '\' between
// levels, terminated by a zero unit, every unit after it zero (at most 255
// characters). The numbers are those of the entry's table record.
struct PckEntry {
  char16_t name[kPckNameUnits] = {};
  uint32_t reserved1 = 0;
  uint32_t offset = 0;
  uint32_t dataSize = 0;
  uint32_t storedSize = 0;
  uint32_t reserved2 = 0;
};

// An ordered list of entries; the archive's own list is in table order.
using EntryList = std::vector<PckEntry>;

// Full paths of source files, in the order their data and records are written.
// Each begins with the base directory handed to Create.
using FileList = std::vector<std::u16string>;

// The changes an Edit makes to a package: the files to add, each named by its path
// below `baseDirectory` as Create names it, and patterns of the entries to delete
// (PckNamePattern, name_match.h: the patterns of --include), and entry names to
// delete, in which every character stands for itself (PckNameSelection::IncludeName:
// for names given by their stored bytes).
//
// `mergeFrom`, when set, is another open package whose entries are taken as they
// are stored (a merge: no decoding, no encoding): each replaces the entry of its
// name, or is appended, as a file of `files` does. Of a name it holds more than
// once, only its last entry is taken (the one extraction leaves). The object must
// stay open and unchanged during the Edit, and must not be the one edited.
class PckArchive;
struct PckChanges {
  std::u16string baseDirectory;
  FileList files;
  std::vector<std::u16string> deletions;
  std::vector<std::u16string> deletedNames;
  PckArchive* mergeFrom = nullptr;
};

// A file whose name a package cannot hold whole: its full path (as in a FileList)
// and why, in words.
struct PckNameProblem {
  std::u16string path;
  std::u16string reason;
};

// Every file of `files` (full paths that begin with `baseDirectory`) whose entry
// name Create and Edit would refuse, in list order, with the reason they would give:
// so that one run can name them all, where Create stops at the first. Prints
// nothing, cannot fail.
std::vector<PckNameProblem> PckFindNameProblems(const std::u16string& baseDirectory,
                                                const FileList& files);

// Two files of an edit that would become one entry: their entry names compare equal
// as Edit compares them ('/' equal to '\', ASCII letters without regard to case).
// Full paths, as in PckChanges::files; `first` comes first in the list.
struct PckNameClash {
  std::u16string first;
  std::u16string second;
};

// Every such pair among `changes.files`: each later file of a name paired with the
// first file of that name, in list order. Files whose names cannot be stored are
// passed over (Edit refuses them anyway). Prints nothing, cannot fail.
std::vector<PckNameClash> PckFindNameClashes(const PckChanges& changes);

// What an Edit did, filled on success. `created`: there was no package, Create made
// one of the files. `replaced`: entries that got new data in their place; `added`:
// entries appended; `deleted`: entries dropped (by a pattern, or as a second entry
// of a name that got new data). `copied`: stored bytes carried over unchanged;
// `encoded`: bytes of new data read and encoded. After a failure: `unopened` when
// the package could not be opened (or is missing while deletions were asked),
// `unmatched` lists, as given, the deletion patterns that matched no entry, and
// `clashes` the files that would have become one entry (PckFindNameClashes).
struct PckEditResult {
  bool created = false;
  bool unopened = false;
  uint64_t replaced = 0;
  uint64_t added = 0;
  uint64_t deleted = 0;
  uint64_t copied = 0;
  uint64_t encoded = 0;
  std::vector<std::u16string> unmatched;
  std::vector<PckNameClash> clashes;
};

// Called by Create and Repack after each item they finish, in item order and one
// call at a time: once per entry's data (label "compress data", or "repack data")
// and then once per table record ("write file entry"), with the item number
// counting from 1 and the number of items. The result is ignored.
using ProgressCallback = int (*)(int32_t done, int32_t total, const char16_t* label);

// What the last failed operation of a PckArchive failed on, for the user: the path
// or entry name it concerns (empty when it concerns none) and what went wrong, in
// words (the system's own reason where there is one). Empty after a success.
struct PckFailure {
  std::u16string subject;
  std::u16string reason;
};

// One package: the open package stream, its path and its entries. The object owns
// the stream and the list; the copies that CopyEntries and ReadEntry hand out
// belong to the caller. It is never copied.
class PckArchive {
 public:
  // Makes an object that holds no package, with an empty path and no entries.
  PckArchive();
  ~PckArchive();  // runs Close
  PckArchive(const PckArchive&) = delete;
  PckArchive& operator=(const PckArchive&) = delete;

  // Closes whatever is open, then opens the package at `path` (on Linux a regular
  // file only) and decodes its whole entry table into entries(). Returns kSuccess,
  // with the package open and path() set to `path`; kFileOpenError when the file
  // cannot be opened (nothing is open then); kNotSupported for a wrong magic or
  // version word; kGuardByteError for a wrong trailer guard, a record whose two
  // lengths disagree or a table that lies beyond the file; kZlibError for a record
  // that does not decode to a whole 276-byte record, or whose body lies beyond the
  // file; kFileOperationError when the table does not fit in memory (no exception
  // leaves Open). Every failure fills failure(): the subject is `path`, the reason
  // the system's (for an open that failed) or what is wrong with the package. After
  // a failure path() keeps its earlier value, the stream may still be held and
  // entries() may hold the entries decoded before the failing record: callers must
  // treat the object as closed and read nothing through it before the next Open.
  [[nodiscard]] PckStatus Open(const std::u16string& path);

  // Open without keeping the entries: each goes to `each`, in table order, as its
  // record is decoded, and entries() stays empty. For reading a large table once
  // (the names of its entries) without the storage entries() takes, about 540 bytes
  // an entry. The checks, the status and failure() are Open's, and so is the state
  // of the object afterwards; on a failure `each` has had the entries before the
  // failing record, those Open keeps. `each` runs on the calling thread; an
  // exception from it ends the opening (std::bad_alloc as kFileOperationError, any
  // other passed on).
  using EntryVisitor = std::function<void(const PckEntry&)>;
  [[nodiscard]] PckStatus Open(const std::u16string& path, const EntryVisitor& each);

  // Appends a copy of every entry, in table order, to the end of `list`, which is
  // not emptied first; a closed object appends nothing. Always returns kSuccess.
  [[nodiscard]] PckStatus CopyEntries(EntryList* list) const;

  // Reads the stored bytes of `entry` (normally a copy from CopyEntries of this
  // object) and decodes them into `buffer`, replacing its contents. Entries may be
  // read in any order and any number of times. Returns kSuccess with the data in
  // `buffer`: dataSize bytes, or only the bytes the stream delivers when it ends
  // early (a caller that needs dataSize bytes, as extraction does, takes the rest
  // as zeros). Memory follows what is decoded, not the claim: a dataSize beyond
  // both kPresetDecodeLargest (64 MiB) and kPresetDecodeRatio (8) times the
  // storedSize is not set aside up front (DecompressBlockExpecting), and
  // a dataSize that no stream of storedSize bytes reaches (MostInflatedFrom) is
  // refused before anything is read. Returns kFileOpenError when no package is
  // open, leaving `buffer` untouched; kZlibError when the stored bytes lie beyond
  // the end of the package or cannot possibly hold dataSize bytes (refused before
  // anything is allocated, `buffer` untouched) or cannot be read or decoded
  // (`buffer` is then not to be used); kFileOperationError when the entry does not
  // fit in memory (no exception leaves ReadEntry; `buffer` is not to be used, and
  // the next entries read as before). Every failure fills failure() with the
  // entry's name and the reason.
  [[nodiscard]] PckStatus ReadEntry(const PckEntry& entry, ByteBuffer* buffer);

  // ReadEntry in two steps, for callers that read entries from several threads:
  // ReadStored reads the stored bytes of `entry` into `stored` (replacing its
  // contents) and may run only where the object may be used; DecodeStored decodes
  // them into `buffer`, touches no archive and may run on any thread, several at
  // once on distinct buffers. Together they give exactly what ReadEntry gives: the
  // same status, the same bytes, and the same failure (in failure() for ReadStored,
  // in *failure for DecodeStored). ReadStored's refusals before anything is read
  // (no package, stored bytes beyond the end, sizes no stored form has) leave
  // `stored` untouched; an entry that does not fit in memory is kFileOperationError
  // from either. Nothing is thrown. A thread of the caller's own that decodes calls
  // ReleaseThreadCodecStreams (codec.h) before it ends.
  [[nodiscard]] PckStatus ReadStored(const PckEntry& entry, ByteBuffer* stored);
  [[nodiscard]] static PckStatus DecodeStored(const PckEntry& entry, const ByteBuffer& stored,
                                              ByteBuffer* buffer, PckFailure* failure);
  // Entries whose data or stored bytes are larger than this are read in pieces by
  // the library's own readers (PckEntryReader: extraction, --test; repack), so
  // that the memory a read takes does not follow the entry's size. Up to it an
  // entry is decoded whole by the fast decoder on a worker; beyond it zlib's
  // streaming inflate decodes it on the calling thread, about half as fast.
  static constexpr uint32_t kWholeEntryLargest = uint32_t{64} << 20;
  // True when `entry` is one of those: a non-zero dataSize, and dataSize or
  // storedSize beyond kWholeEntryLargest. (An entry of dataSize 0 is read whole,
  // within the 64 MiB that an empty entry's stream may decode to.)
  static bool ReadsInPieces(const PckEntry& entry) {
    return entry.dataSize != 0 &&
           (entry.dataSize > kWholeEntryLargest || entry.storedSize > kWholeEntryLargest);
  }
  // The decoded bytes of an entry read in pieces: write(offset, data, size) for
  // `size` bytes at `offset` of the entry's data.
  using PieceWriter = std::function<void(uint64_t, const uint8_t*, size_t)>;
  // As ReadEntry for an entry of non-zero dataSize, but the data is handed to
  // `write` in pieces of at most kStreamOutPiece bytes instead of being held whole
  // (DecompressBlockStreaming): in order from offset 0, and once more from 0 when
  // the stored bytes turn out to be the data itself (inflating them fails and
  // storedSize equals dataSize). The same status and failure() as ReadEntry, and on
  // success *decoded is the size ReadEntry leaves in its buffer (less than dataSize
  // when the stream ends early); after a failure what was written is not to be
  // used. Holds about kStreamInPiece + kStreamOutPiece bytes, whatever the entry's
  // sizes. Reads through the package stream: one thread at a time, as ReadEntry.
  [[nodiscard]] PckStatus ReadEntryInPieces(const PckEntry& entry, const PieceWriter& write,
                                            uint64_t* decoded);

  // Closes the package stream, if one is held, and empties entries(); path() is
  // kept. Cannot fail; closing a closed object does nothing.
  void Close();

  // Writes a new package at `packagePath` from `files`, in list order, each file's
  // data and each table record encoded with CompressBlock at `level` (-1..9), then
  // opens it, so the object holds the new package. The entry name of a file is its
  // path with the length of `baseDirectory` cut off and host separators turned
  // into '\'. It first closes whatever the object holds and empties entries(), so
  // nothing of an earlier package reaches the new table. `progress`, when not null,
  // is called per file and per record.
  //
  // Whole or nothing: every name is checked before anything is written, and the
  // package is written to a temporary file beside `packagePath` (beside the file
  // it leads to, when it is a link, which stays a link), flushed to stable storage
  // and only then renamed over it. On any failure, and when the process is ended
  // by SIGINT or SIGTERM, the temporary file is removed: a package already at the
  // path is left as it was, and no partial package remains. A file in the list that
  // is that older package is left out. The package is held against other writers
  // (HoldForWriting) all along, from before the path is looked at until the rename.
  //
  // Returns kSuccess (also when the final reopening fails; the object is then as
  // Open leaves it); kFileOpenError when the path leads to something other than a
  // regular file (a folder, a pipe) or the temporary file cannot be made there;
  // kZlibError when a block cannot be encoded; kFileOperationError when a name
  // cannot be stored whole (a character without a code page 936 form, a code page
  // 936 form longer than the 256-byte field, more than 255 units, or on hosts whose
  // separator is '/' a '\' in the path below `baseDirectory`), a source file cannot
  // be opened or read whole or is larger than 4 GiB - 1, memory runs out, a write or
  // the flush fails, the package would grow past 2^31 - 1 bytes, or the renaming
  // fails. failure() then names the file or entry and the reason. After a failure
  // nothing is open, entries() holds the entries written so far and path() is
  // unchanged: treat the object as closed. Nothing is thrown.
  [[nodiscard]] PckStatus Create(const std::u16string& baseDirectory, int32_t level,
                                 const std::u16string& packagePath, const FileList& files,
                                 ProgressCallback progress);

  // Writes a new package at `packagePath` that holds the entries of the open package
  // `from` at the positions `chosen` of from->entries(), in the order given, each
  // with its stored bytes copied unchanged (no decoding, no encoding); only the table
  // is encoded, at `level`. The package is laid out, held, written and put in place
  // exactly as Create does it (whole or nothing; a package at the path is replaced),
  // and the object then holds it. `from` must be another object and stay open
  // meanwhile; its stream's position is not kept. Returns what Create returns, for
  // the same reasons, and kFileOperationError when stored bytes lie beyond the end
  // of `from` (failure() names the entry). Nothing is thrown.
  [[nodiscard]] PckStatus CreateFrom(const std::u16string& packagePath, PckArchive* from,
                                     const std::vector<size_t>& chosen, int32_t level,
                                     ProgressCallback progress);

  // Reads `size` of the stored bytes of `entry` (normally a copy from CopyEntries of
  // this object), starting `from` bytes into them, to `data`, undecoded: for
  // comparing entries by what they store. Returns kSuccess; kFileOpenError when no
  // package is open; kZlibError when the bytes asked for lie outside the entry's
  // stored bytes or beyond the end of the package, or cannot be read (failure()
  // names the entry). `data` is then not to be used.
  [[nodiscard]] PckStatus ReadStoredPart(const PckEntry& entry, uint32_t from, uint8_t* data,
                                         uint32_t size);

  // Rewrites the open package at `level`: -1 copies every entry's stored bytes
  // unchanged (only the table is encoded afresh, at zlib's default level); 0..9
  // decode every non-empty entry and encode it again at that level, except that an
  // entry whose new bytes would not read back as it reads now (a stream that ends
  // early, stored plain) keeps its stored bytes. A package path that is a symbolic
  // link (or a chain of them) repacks the file it leads to, called "the real file"
  // below; the links are left as they are and lead to the new package.
  //
  // The new package is written to "tmp.pck" in the current working directory,
  // which is taken only when it is missing or a regular file of one name that no
  // other process holds: it is locked (Host::OpenExclusive) before anything in it
  // is cut, and held until it has become the package. A link, a named pipe, a
  // device, a folder, a file with other names or a file another run holds is left
  // untouched and the repack fails. The new file gets the real file's permission
  // bits (and its owner and group where the process may set them) and is flushed
  // to disk; then, while "tmp.pck" is still the very file written, it is moved
  // beside the real file under a temporary name of its own (copied there, flushed
  // and renamed, when the current folder is on another volume: Host::RenameFile);
  // then the real file gets the second name path + ".old" (a hard link, which
  // never replaces a file) and the new package is renamed over the real file's
  // path in one step (interruptions wait meanwhile). So the path holds a whole
  // package at every moment, whatever moment the process dies at: the old one, or
  // the new one with the old one as ".old". Where the file system makes no hard
  // links, the real file is renamed to ".old" and the new package into its place.
  // Then path() is opened again, so the object holds the new package. SIGINT and
  // SIGTERM while "tmp.pck" (or the new package beside the real file) is this
  // run's remove it before the process ends. The package is held against other
  // writers from the Open that read it (when the object held it then:
  // HoldForWriting; otherwise Repack takes the hold and opens the package again
  // under it) until the new package is in place. `progress`, when not null, is
  // called per entry and per record.
  //
  // Returns kSuccess (also when the final reopening fails); kFileOpenError when no
  // package is open or "tmp.pck" cannot be taken; kFileOperationError when the free
  // space on the real file's volume is less than the package's size, the package
  // is "tmp.pck" itself, the links of the path cannot be followed, the package
  // cannot be held against other writers, an entry's
  // stored bytes cannot be read whole, an entry or the working storage does not
  // fit in memory (std::bad_alloc is caught), a name has no code page 936 form, a
  // write, the permissions or the flush fail, the new package would grow past
  // 2^31 - 1 bytes, "tmp.pck" was replaced by another file, or a rename fails
  // (path() + ".old" exists, say); kZlibError when an entry cannot be decoded or a
  // block encoded. failure() then names the file or entry and says why. On every
  // failure the package is left unchanged at its path (when the new package cannot
  // be moved there, the old one is renamed back; should that fail too, it remains
  // as its path + ".old"), and "tmp.pck" is removed when, and only when, it is the
  // file this run locked and wrote. After a failure the object must be opened
  // again before anything is read through it: entries() may describe the removed
  // file, and after a failed rename nothing is open.
  [[nodiscard]] PckStatus Repack(int32_t level, ProgressCallback progress);

  // Changes the package at `packagePath` in place, without rebuilding it: first
  // every entry that a pattern of `changes.deletions` matches is dropped, then each
  // file of `changes.files` becomes an entry. A file whose entry name is already in
  // the package (names compared with '/' equal to '\' and ASCII letters without
  // regard to case) gives that entry new data and its own name, in the entry's place
  // in the table; should the package hold the name more than once, the later ones
  // are dropped. Other files are appended in list order. Two files whose names
  // compare equal (PckFindNameClashes) end the edit before anything is written. New
  // data is encoded at
  // `level` (-1..9) as Create encodes it; every other entry's stored bytes are
  // copied unchanged, without decoding; the table is written afresh at `level`.
  // The new package has no dead space: it is laid out exactly as Create lays out
  // its entries. `progress`, when not null, is called once per entry of the new
  // package ("write data") and once per record ("write file entry"). On success
  // the object holds the new package and *result tells what changed.
  //
  // When nothing is at the path (or only a link that leads nowhere), the package is
  // made by Create from the files: the same bytes as Create gives. When there are
  // no files to add and nothing to delete, nothing is written at all: without a
  // package at the path none is made (kSuccess, result->created false, and the
  // object holds no package).
  //
  // The package is held against other writers (HoldForWriting) from before it is
  // looked at and read until the new one is in place: a writer that holds it is
  // waited for, and then the package it left is edited (a package made meanwhile
  // where there was none is edited, never replaced).
  //
  // Whole or nothing, as Create: the new package is written beside the old one
  // (beside the file a link leads to; the link stays), from the open old package;
  // then flushed to stable storage, closed, opened again to check that its table
  // reads back as written, given the old package's permission bits and renamed over
  // it in one step. On any failure, and when the process is ended by SIGINT or
  // SIGTERM, the temporary file is removed and the old package is left as it was.
  //
  // With `changes.mergeFrom`, its entries join the files: placed, counted and
  // replacing entries as files do (after the files, so that an entry of the other
  // package replaces a file of its name), their stored bytes copied unchanged; a
  // missing package then becomes a package of the files and those entries, laid out
  // as Create lays out its entries.
  //
  // Returns kSuccess; kFileOperationError when two files would be one entry
  // (result->clashes lists every pair, failure() names the first; nothing is
  // written); what Open returns when the package cannot be opened
  // (result->unopened, also with kFileOpenError for a missing package when
  // deletions were asked); kFileNotFound when a deletion pattern matches no entry
  // (failure() names the first, result->unmatched lists them all; nothing is
  // written); otherwise what Create returns, for the same reasons (a name that
  // cannot be stored, a source that cannot be read, a write, the flush or the
  // rename that fails, ...), and kFileOperationError when stored bytes to carry over
  // lie beyond the end of the old package or the new package does not read back.
  // failure() names the file or entry and says why. After a failure the object
  // holds the old package open again when it can, as Open leaves it. Nothing is
  // thrown.
  [[nodiscard]] PckStatus Edit(const std::u16string& packagePath, const PckChanges& changes,
                               int32_t level, ProgressCallback progress, PckEditResult* result);

  // --- Writers hold the package they rewrite ---
  //
  // Create, Edit and Repack hold the package they rewrite against every other
  // writer, of this process or of another (each of them, whoever calls it: the
  // tool, a mount, a script), from before they read what they rewrite until the
  // new package is in place: a second writer waits for the first to finish and
  // then reads the package again and changes what the first left, so that both
  // changes land. Readers (Open, ReadEntry) are never held up. A writer's hold
  // ends with it, however it ends (a kill too), so a wait always ends; a thread
  // must not ask for a package that an object of its own holds (it would wait
  // for itself). The hold is a lock file beside the package, its name followed
  // by ".lock" (Host::HoldForWriting says how it works on each host).
  //
  // What the object's writers call when they have to wait for another writer,
  // once per wait, before waiting, with the package path as given to them: a
  // tool says so, since the wait may be long. Not called otherwise.
  using WaitNotice = std::function<void(const std::u16string& path)>;
  void SetWaitNotice(WaitNotice notice);

  // Holds the package at `path` (the file its links lead to; it need not exist)
  // for this object until LetGo or the object's end, waiting for another writer
  // first. For a caller that reads a package and then rewrites what it read: the
  // repack of the tool holds, then opens, then repacks, so that nothing changes
  // the package between what Open reads and what Repack writes. The object's own
  // writers take no second hold on a package it holds, and keep it when they end;
  // a writer of the object on another package lets this hold go.
  // Without it, each writer holds the package for itself and lets it go when it
  // ends; Repack, which rewrites what an earlier Open read, then takes the hold
  // and opens the package again under it. Returns kSuccess, or kFileOpenError
  // when the hold cannot be taken (failure() says why; nothing is held then).
  [[nodiscard]] PckStatus HoldForWriting(const std::u16string& path);
  // Lets go of the hold that HoldForWriting took, if any. Cannot fail.
  void LetGo();

  // True while a package stream is held: after a successful Open, Create or
  // Repack, and after an Open that failed past opening the file.
  bool IsOpen() const { return file_ != nullptr; }
  // The path of the package last opened or created; empty until then, kept by Close.
  const std::u16string& path() const { return path_; }
  // The entries of the open package in table order; empty after Close.
  const EntryList& entries() const { return entries_; }
  // What the last Open, ReadEntry, Create, Repack or Edit that failed failed on; each of
  // them empties it when it starts. A PckEntryReader fills it per entry as ReadEntry
  // would.
  const PckFailure& failure() const { return failure_; }

  // True when the directory entry at `path` (a link there is not followed) is the
  // open package file itself, under this name or another (a hard link): a file
  // written there would replace the package being read. False when no package is
  // open or nothing is at `path`. Cannot fail.
  bool IsPackageFile(const std::u16string& path) const;

 private:
  friend class PckEntryReader;

  // Create and CreateFrom from their plan: the checks of the path, the hold, the
  // layout through a PendingFile (carried entries from `from`, of `fromSize` bytes)
  // and the final Open.
  PckStatus CreatePlanned(const std::u16string& packagePath, const std::vector<PlannedEntry>& plan,
                          host::File* from, int64_t fromSize, int32_t level,
                          ProgressCallback progress);

  // Open, the entries kept in entries() or, with `each`, handed to it.
  PckStatus OpenTable(const std::u16string& path, const EntryVisitor* each);

  // The steps of ReadEntry, for readers that decode elsewhere than they read, each
  // failing (failure() filled, or *failure for the decoding) as ReadEntry does.
  // CheckStoredBytes refuses, before anything is allocated, an entry whose stored
  // bytes cannot be read (no package, beyond the end, sizes no stored form has).
  // ReadStoredBytes reads the storedSize bytes of a checked entry to `stored`.
  // DecodeStoredBytes decodes them into `buffer`; it touches nothing of an archive
  // and may run on any thread.
  PckStatus CheckStoredBytes(const PckEntry& entry);
  PckStatus ReadStoredBytes(const PckEntry& entry, uint8_t* stored);
  static PckStatus DecodeStoredBytes(const PckEntry& entry, const uint8_t* stored,
                                     ByteBuffer* buffer, PckFailure* failure);
  // The end of ReadEntryInPieces once DecompressBlockStreaming gave `status`.
  PckStatus FinishInPieces(const PckEntry& entry, PckStatus status, const PckStreamResult& result,
                           uint64_t* decoded);
  // What failure() says of an entry that did not fit in memory.
  static PckFailure NoMemoryFailure(const PckEntry& entry);
  // An empty entry whose stored bytes are nevertheless a stream is decoded in full
  // (append mode), but never beyond this many bytes.
  static constexpr uint64_t kAppendLimit = uint64_t{64} << 20;

  // Reads `size` bytes at `position` into `data`, zero-filling whatever the file
  // does not hold. Returns the number of bytes really read.
  size_t ReadAt(int64_t position, uint8_t* data, size_t size);

  // Repack, step by step (archive_repack.cpp): what one run holds on its way, and
  // the checks before "tmp.pck" is taken (the hold, the package read again under
  // it, the free space, "tmp.pck" not being the package), failing as Repack does.
  struct RepackRun;
  PckStatus ReadyToRepack(bool heldBefore, const std::u16string& real, uint64_t freeBytes);

  // Records what failed and returns `status`.
  PckStatus Fail(PckStatus status, std::u16string subject, std::u16string reason) {
    failure_ = PckFailure{std::move(subject), std::move(reason)};
    return status;
  }

  // The writers' hold (HoldForWriting) and the real file it is on.
  // `openedBeforeHold_`: a package was open when it was taken, so what entries()
  // holds was not read under it. TakeHold holds `realFile` (`path` as given, for
  // failure() and the notice), letting go of a hold on another file first.
  PckStatus TakeHold(const std::u16string& path, const std::u16string& realFile);
  bool Holds(const std::u16string& realFile) const;

  std::unique_ptr<host::Hold> hold_;
  std::u16string heldFile_;
  bool openedBeforeHold_ = false;
  WaitNotice waitNotice_;

  std::unique_ptr<host::File> file_;
  std::u16string path_;
  PckFailure failure_;
  EntryList entries_;
  int64_t fileSize_ = 0;   // length of the open package
  int64_t position_ = -1;  // the stream's position when known, else -1
  ByteBuffer stored_;      // stored bytes of the entry being read, reused
};

#endif  // QUILLO_ARCHIVE_H_
