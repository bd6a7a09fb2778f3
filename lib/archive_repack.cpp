// archive_repack.cpp - rewriting an open package through "tmp.pck".
//
// "tmp.pck" is a name that every run uses, in whatever folder it runs: it is
// taken only through Host::OpenExclusive, which never writes through a link or
// into anything but a plain file of one name and holds it against every other
// run until this one is done with it. The file this run writes is known by its
// identity; it is moved into place, or removed after a failure, only while the
// path still names that very file.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "archive.h"
#include "host/host.h"
#include "names.h"
#include "package_writer.h"
#include "work_queue.h"

namespace {

constexpr char16_t kTempPackage[] = u"tmp.pck";

constexpr char16_t kNoMemory[] = u"not enough memory";
constexpr char16_t kBeyondEnd[] = u"its stored bytes lie beyond the end of the package";
constexpr char16_t kShortRead[] = u"its stored bytes cannot be read whole";
constexpr char16_t kCannotHold[] = u"its stored bytes cannot hold its data";
constexpr char16_t kNotDecoded[] = u"its stored bytes cannot be decoded";
constexpr char16_t kNotEncoded[] = u"its data cannot be encoded";

std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// The length of the file at `path`; false when it cannot be opened.
bool FileLength(host::Host& h, const std::u16string& path, int64_t* size) {
  std::unique_ptr<host::File> file = h.OpenFile(path, host::OpenMode::kRead);
  return file && file->SeekToEnd() && (*size = file->Tell()) >= 0;
}

std::u16string ExclusiveReason(host::ExclusiveOpen outcome) {
  switch (outcome) {
    case host::ExclusiveOpen::kHeld:
      return u"held by another quillo process";
    case host::ExclusiveOpen::kLink:
      return u"a symbolic link, left untouched";
    case host::ExclusiveOpen::kNotRegular:
      return u"not a regular file";
    case host::ExclusiveOpen::kManyNames:
      return u"a file with other names (hard links), left untouched";
    default:
      return host::LastErrorText();
  }
}

// Holds the interruptions of the process while it lives.
class InterruptsDeferred {
 public:
  InterruptsDeferred() { host::DeferInterrupts(true); }
  ~InterruptsDeferred() { host::DeferInterrupts(false); }
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;
};

// True when `storedSize` bytes that CompressBlock made of `decodedSize` bytes read
// back as those bytes for an entry of `dataSize`. A stream that ended early decodes
// to fewer bytes than its dataSize: stored plain they would no longer decode, and
// squeezed into fewer bytes than a stream of dataSize bytes can take, the reader
// refuses them.
bool ReadsBack(size_t storedSize, size_t decodedSize, uint32_t dataSize) {
  const bool plain = storedSize == decodedSize;
  if (plain && decodedSize != dataSize) return false;
  return StoredSizeCanHold(static_cast<uint32_t>(storedSize), dataSize);
}

// With workers, small entries travel through the pipeline in batches of about
// this many bytes of working storage (or this many entries); at most kDepth
// batches per worker are in flight, and beyond the first no more working storage
// than the largest entry needs (what a single-threaded repack holds, at least
// kBudget) plus as many more of it as fit in kExtraBudget, at most two. So large
// entries are encoded side by side (one that takes long does not hold up the
// next ones) where that costs at most kExtraBudget more than one thread does; a
// package whose largest entry needs more than kExtraBudget goes one large entry at
// a time, with the memory of a single-threaded repack.
constexpr uint64_t kBatchBytes = 256 << 10;
constexpr size_t kBatchEntries = 64;
constexpr size_t kDepth = 4;
// The largest buffer a worker keeps for its next batch (beyond the budget below).
constexpr size_t kKeptBuffer = size_t{1} << 20;
constexpr uint64_t kBudget = uint64_t{4} << 20;
constexpr uint64_t kExtraBudget = uint64_t{256} << 20;

// The most an entry holds at once on its way: its stored bytes; encoded again,
// its data next to the stored bytes, then next to the new stream (which takes the
// place of the stored bytes and is never longer than the data).
uint64_t WorkingBytes(const PckEntry& entry, bool reencode) {
  if (PckArchive::ReadsInPieces(entry)) return 0;  // never held whole (WriteInPieces)
  if (!reencode || entry.dataSize == 0) return entry.storedSize;
  return uint64_t{entry.dataSize} + std::max(entry.storedSize, entry.dataSize);
}

// One entry on its way into "tmp.pck".
struct RepackItem {
  PckStatus status = PckStatus::kSuccess;  // a failure ends the data pass at this entry
  const char16_t* why = nullptr;           // what the failure was, in words
  bool reencode = false;                   // decode and encode again at the new level
  uint32_t dataSize = 0;
  uint32_t storedSize = 0;
  bool plain = false;     // encoded again, the data is stored as it is
  bool reread = false;    // the stored bytes are kept but were overwritten: read them again
  bool inPieces = false;  // not read here: written in pieces on the calling thread
  ByteBuffer stored;      // as read, then as encoded again (unless plain)
  ByteBuffer data;        // the decoded data, when it is stored plain

  void Failed(PckStatus failure, const char16_t* what) {
    status = failure;
    why = what;
  }
};

struct RepackBatch {
  std::vector<RepackItem> items;
};

// Decodes an item's stored bytes and encodes them again at `level` (a worker's
// job). The data takes the memory the stream really decodes to: a size claimed
// beyond what is set aside whole grows with the output (DecompressBlockExpecting),
// with the same status and bytes as a buffer of the claimed size.
void Reencode(int32_t level, RepackItem& item, ByteBuffer& data, ByteBuffer& encoded) {
  item.status =
      DecompressBlockExpecting(item.stored.data(), static_cast<uint32_t>(item.stored.size()),
                               item.dataSize, &data, std::numeric_limits<uint64_t>::max() - 1);
  if (IsError(item.status)) {
    item.why = kNotDecoded;
    return;
  }
  // Once the whole data is decoded the stored bytes are not needed any more, and
  // the new stream takes their storage: an entry never holds its old bytes, its
  // data and its new bytes at once. A stream that ended early may have to keep its
  // stored bytes, so it is encoded apart.
  const bool whole = data.size() == item.dataSize;
  ByteBuffer* output = whole ? &item.stored : &encoded;
  bool plain = false;
  item.status =
      CompressOrKeep(level, data.data(), static_cast<uint32_t>(data.size()), output, &plain);
  if (IsError(item.status)) {
    item.why = kNotEncoded;
    return;
  }
  // Bytes that would not read back as the entry reads now are not written: the
  // entry keeps the stored bytes it has.
  if (!ReadsBack(plain ? data.size() : output->size(), data.size(), item.dataSize)) {
    item.reread = whole;
    return;
  }
  if (plain) {
    item.plain = true;
    item.data = std::move(data);
    data = ByteBuffer();
    ByteBuffer().swap(item.stored);  // only its room is left: give it back
  } else if (!whole) {
    item.stored.swap(encoded);
  }
}

// What a repack worker keeps from batch to batch: its buffer for the decoded data
// (up to kKeptBuffer), so that its pages are not given back and faulted in again
// for every batch. It goes when the worker ends, with the data pass.
struct RepackWorker {
  ByteBuffer keptData;
};

// Encodes again the items of `work` that are to be (a worker's job, or the
// caller's without workers, when nothing outlives the batch). An entry too large
// for memory is that entry's failure; the entries before it are written as usual.
void ReencodeBatch(int32_t level, bool onWorkers, RepackBatch& work, RepackWorker& worker) {
  ByteBuffer data;
  ByteBuffer encoded;
  if (onWorkers) data.swap(worker.keptData);
  for (RepackItem& item : work.items) {
    if (!item.reencode) continue;
    try {
      Reencode(level, item, data, encoded);
    } catch (const std::bad_alloc&) {
      item.Failed(PckStatus::kFileOperationError, kNoMemory);
    }
    if (IsError(item.status)) break;
  }
  if (onWorkers && data.capacity() <= kKeptBuffer) data.swap(worker.keptData);
}

// The working storage of the entry that needs the most, among those whose data
// is set aside whole before it is decoded (a claim beyond that costs only what its
// stream decodes to, and an entry charged beyond the budget goes alone). An entry
// whose sizes its stored bytes cannot hold is refused before anything is allocated.
uint64_t LargestSetAside(const EntryList& entries) {
  uint32_t largest = 0;
  for (const PckEntry& entry : entries) {
    if (DecodeSetsAsideWhole(entry.storedSize, entry.dataSize) &&
        StoredSizeCanHold(entry.storedSize, entry.dataSize) && !PckArchive::ReadsInPieces(entry)) {
      largest = std::max(largest, entry.dataSize);
    }
  }
  return largest;
}

// A free name beside `real`: the file made for it goes again at once, and the move
// never replaces whatever might take the name meanwhile. Raises when none is made.
std::u16string FreshNameBeside(host::Host& h, const std::u16string& real) {
  std::u16string beside;
  std::unique_ptr<host::File> reserved = h.CreateTemporaryBeside(real, &beside);
  if (!reserved) Raise(PckStatus::kFileOperationError, real, host::LastErrorText());
  reserved.reset();
  h.RemoveFile(beside);
  return beside;
}

// The folder of `real`, where the free space is tested.
std::u16string FolderOf(const std::u16string& real) {
  const size_t slash = real.rfind(host::kPathSeparator);
  return slash == std::u16string::npos ? std::u16string(u".") + host::kPathSeparator
                                       : real.substr(0, slash + 1);
}

}  // namespace

// What one Repack holds on its way: the package's real file, and "tmp.pck" from
// when it is taken until it is the package (or removed).
struct PckArchive::RepackRun {
  RepackRun(PckArchive& of, int32_t newLevel, ProgressCallback report)
      : archive(of), level(newLevel), progress(std::move(report)) {}

  // The steps after the checks, each raising its failure (a WriterFailure).
  // Takes "tmp.pck" and writes its placeholder header.
  void TakeWorkingFile();
  // Writes every entry's stored bytes (encoded again, unless the level is -1),
  // giving each entry its new offset and stored size.
  void DataPass();
  // Writes the table, the tail and the header, gives the working file the
  // package's access and puts it on disk; lets the old package go.
  void FinishWorkingFile();
  // Makes the working file the package, the old one kept as ".old".
  void PutInPlace();

  // Reads entries from `*next` into `batch` while they fit (at most `most`, about
  // kBatchBytes); returns their working storage. An entry that fails ends it.
  template <typename Pipeline>
  uint64_t ReadBatch(const Pipeline& pipeline, size_t most, size_t* next, RepackBatch* batch);
  // Reads the stored bytes of `entry` into `item`; a failure is the item's.
  void ReadItem(const PckEntry& entry, RepackItem* item);
  // Writes what `item` holds as `entry`'s stored bytes, or raises its failure.
  void WriteItem(PckEntry& entry, RepackItem& item);
  // Writes the stored bytes of an entry that reads in pieces, as WriteItem would
  // write them, without holding the entry: see the definition.
  void WriteInPieces(PckEntry& entry);
  // Whether the file moved beside the package is the file written.
  bool MovedIsWritten() const;
  // Gives the old package its name ".old" and the new one the package's name.
  void SwapIn();

  PckArchive& archive;
  const int32_t level;  // -1: the stored bytes are copied as they are
  const ProgressCallback progress;
  bool reencode() const { return level != -1; }

  size_t busy = 0;       // the entry being read or written, for a failure (none: size())
  bool stopped = false;  // an entry that ends the data pass has been read
  host::Host& h = host::Host::Current();
  std::u16string real;               // the package's real file
  std::unique_ptr<host::File> temp;  // "tmp.pck", held while `temp` lives
  std::unique_ptr<PackageWriter> writer;
  host::FileId ownId;
  bool own = false;         // "tmp.pck" is this run's file
  std::u16string beside;    // the new package, moved beside the real file
  bool registered = false;  // and is removed when the process is interrupted

  // Whether "tmp.pck" still names the file this run locked and wrote.
  bool StillOwn() const {
    host::FileId now;
    return h.GetEntryId(kTempPackage, &now) && now == ownId;
  }

  // After a failure: removes only the file this run locked and wrote, while it is
  // still held; once moved beside the package, it is removed there.
  void Discard() {
    if (own && StillOwn()) h.RemoveFile(kTempPackage);
    if (!beside.empty()) h.RemoveFile(beside);
    if (registered) host::ForgetOnInterrupt(beside.empty() ? kTempPackage : beside);
    temp.reset();
  }
};

PckStatus PckArchive::Repack(int32_t level, ProgressCallback progress) {
  failure_ = PckFailure{};
  RepackRun run(*this, level, progress);
  // A package reached through symbolic links is repacked where it really is: its
  // backup goes beside it and the links keep leading to it.
  const bool resolved = run.h.ResolveLink(path_, &run.real);
  const std::u16string unresolved = resolved ? std::u16string() : host::LastErrorText();
  if (!resolved) run.real = path_;
  // The free space is tested on the package's own volume.
  const uint64_t freeBytes = run.h.FreeBytes(FolderOf(run.real));
  if (!file_) return Fail(PckStatus::kFileOpenError, path_, u"no package is open");
  if (!resolved) return Fail(PckStatus::kFileOperationError, path_, unresolved);

  // No other writer changes the package from the Open that read it until the new
  // package is in place.
  const OperationHold held(this, Holds(run.real));
  const PckStatus ready = ReadyToRepack(held.before(), run.real, freeBytes);
  if (IsError(ready)) return ready;

  PckFailure failure;
  const PckStatus status = CatchWriterFailure(
      [&] {
        run.TakeWorkingFile();
        run.DataPass();
        run.FinishWorkingFile();
        run.PutInPlace();
      },
      kTempPackage, &failure);
  if (IsError(status)) {
    failure_ = std::move(failure);
    run.Discard();
    return status;
  }
  run.temp.reset();  // lets "tmp.pck", now the package, go
  (void)Open(path_);
  return PckStatus::kSuccess;
}

PckStatus PckArchive::ReadyToRepack(bool heldBefore, const std::u16string& real,
                                    uint64_t freeBytes) {
  host::Host& h = host::Host::Current();
  // A package not opened under the object's hold is held now (another writer that
  // holds it is waited for) and read again under it.
  if (!heldBefore && IsError(TakeHold(path_, real))) {
    return Fail(PckStatus::kFileOperationError, path_, failure_.reason);
  }
  if (openedBeforeHold_) {
    const std::u16string path = path_;
    const PckStatus opened = Open(path);
    if (IsError(opened)) return opened;
    openedBeforeHold_ = false;
  }
  if (freeBytes < static_cast<uint64_t>(fileSize_)) {
    return Fail(PckStatus::kFileOperationError, real,
                u"not enough free space for a copy of the package (" +
                    Decimal(static_cast<uint64_t>(fileSize_)) + u" bytes needed, " +
                    Decimal(freeBytes) + u" available)");
  }
  // Writing "tmp.pck" would cut the package itself when it is that very file (a
  // link named "tmp.pck" is refused when it is taken, whatever it leads to).
  host::FileId packageId, tempId;
  if (h.GetFileId(real, &packageId) && h.GetEntryId(kTempPackage, &tempId) && packageId == tempId) {
    return Fail(PckStatus::kFileOperationError, kTempPackage, u"the package itself");
  }
  return PckStatus::kSuccess;
}

void PckArchive::RepackRun::TakeWorkingFile() {
  host::ExclusiveOpen outcome = host::ExclusiveOpen::kFailed;
  temp = h.OpenExclusive(kTempPackage, &outcome);
  if (!temp) Raise(PckStatus::kFileOpenError, kTempPackage, ExclusiveReason(outcome));
  int64_t size = 0;
  if (!temp->Describe(&size, &ownId) && !h.GetEntryId(kTempPackage, &ownId)) {
    Raise(PckStatus::kFileOpenError, kTempPackage, host::LastErrorText());
  }
  own = true;
  registered = host::RemoveOnInterrupt(kTempPackage);
  writer = std::make_unique<PackageWriter>(temp.get(), kTempPackage);
  if (!writer->WritePlaceholderHeader()) {
    Raise(PckStatus::kFileOperationError, kTempPackage, host::LastErrorText());
  }
}

void PckArchive::RepackRun::DataPass() {
  // The workers are gone when this returns, before the renames, so that no thread
  // is left to take an interruption while they are held.
  EntryList& entries = archive.entries_;
  const unsigned threads = PckThreadCount();
  const uint64_t single = std::max(kBudget, 2 * LargestSetAside(entries));  // the largest's need
  const uint64_t extra = std::min<uint64_t>(2, kExtraBudget / single) * single;
  OrderedPipeline<RepackBatch, RepackWorker> pipeline(threads, kDepth * threads, 1, single + extra);
  const bool onWorkers = pipeline.threaded();
  const int32_t newLevel = level;
  size_t next = 0;  // the next entry to read
  size_t done = 0;  // entries written
  busy = entries.size();
  try {
    for (;;) {
      while (!stopped && next < entries.size() &&
             pipeline.HasRoom(WorkingBytes(entries[next], reencode()))) {
        RepackBatch batch;
        const uint64_t cost = ReadBatch(pipeline, onWorkers ? kBatchEntries : 1, &next, &batch);
        pipeline.Push(std::move(batch), cost,
                      [newLevel, onWorkers](RepackBatch& work, RepackWorker& worker) {
                        ReencodeBatch(newLevel, onWorkers, work, worker);
                      });
      }
      if (pipeline.empty()) break;
      for (RepackItem& item : pipeline.Front().items) {
        busy = done;
        WriteItem(entries[done++], item);
        if (progress) {
          progress(static_cast<int32_t>(done), static_cast<int32_t>(entries.size()),
                   u"repack data");
        }
      }
      pipeline.Pop();
    }
  } catch (const std::bad_alloc&) {
    Raise(PckStatus::kFileOperationError,
          busy < entries.size() ? std::u16string(EntryNameView(entries[busy].name))
                                : std::u16string(kTempPackage),
          std::u16string(kNoMemory));
  }
  busy = entries.size();
}

template <typename Pipeline>
uint64_t PckArchive::RepackRun::ReadBatch(const Pipeline& pipeline, size_t most, size_t* next,
                                          RepackBatch* batch) {
  const EntryList& entries = archive.entries_;
  uint64_t cost = 0;
  while (!stopped && *next < entries.size() && batch->items.size() < most && cost < kBatchBytes) {
    const uint64_t working = WorkingBytes(entries[*next], reencode());
    if (!batch->items.empty() && !pipeline.HasRoom(cost + working)) break;
    busy = *next;
    RepackItem& item = batch->items.emplace_back();
    ReadItem(entries[(*next)++], &item);
    stopped = IsError(item.status);
    cost += working;
  }
  return cost;
}

void PckArchive::RepackRun::ReadItem(const PckEntry& entry, RepackItem* item) {
  item->dataSize = entry.dataSize;
  item->storedSize = entry.storedSize;
  // Stored bytes beyond the end of the package cannot be copied faithfully.
  if (static_cast<int64_t>(entry.offset) + entry.storedSize > archive.fileSize_) {
    return item->Failed(PckStatus::kFileOperationError, kBeyondEnd);
  }
  if (PckArchive::ReadsInPieces(entry)) {
    if (reencode() && !StoredSizeCanHold(entry.storedSize, entry.dataSize)) {
      return item->Failed(PckStatus::kZlibError, kCannotHold);
    }
    item->inPieces = true;
    return;
  }
  try {
    item->stored.resize(entry.storedSize);
  } catch (const std::bad_alloc&) {
    return item->Failed(PckStatus::kFileOperationError, kNoMemory);
  }
  if (archive.ReadAt(entry.offset, item->stored.data(), item->stored.size()) !=
      item->stored.size()) {
    return item->Failed(PckStatus::kFileOperationError, kShortRead);
  }
  if (!reencode() || entry.dataSize == 0) return;
  if (!StoredSizeCanHold(entry.storedSize, entry.dataSize)) {
    return item->Failed(PckStatus::kZlibError, kCannotHold);
  }
  item->reencode = true;
}

void PckArchive::RepackRun::WriteItem(PckEntry& entry, RepackItem& item) {
  const std::u16string_view name = EntryNameView(entry.name);
  if (IsError(item.status)) Raise(item.status, std::u16string(name), item.why);
  if (item.inPieces) return WriteInPieces(entry);
  if (item.reread) {
    item.stored.resize(entry.storedSize);
    if (archive.ReadAt(entry.offset, item.stored.data(), item.stored.size()) !=
        item.stored.size()) {
      Raise(PckStatus::kFileOperationError, std::u16string(name), kShortRead);
    }
  }
  const ByteBuffer& stored = item.plain ? item.data : item.stored;
  entry.storedSize = static_cast<uint32_t>(stored.size());
  entry.offset = static_cast<uint32_t>(writer->position());
  writer->Write(stored.data(), stored.size());
}

namespace {

// An entry's data, given in pieces from its start, through zlib's streaming
// deflate at `level`: the length of the stream (`streamBytes`) and, with a writer,
// the stream itself. A new start (a piece at offset 0 after others: the data
// turned out to be the stored bytes themselves) starts the stream again. Also
// watches whether the data read as stored bytes would be inflated (a zlib header,
// then a stream that decodes within the data's size), which CompressOrKeep
// settles by storing the stream even when it is no shorter.
class PieceDeflater {
 public:
  PieceDeflater(int32_t level, uint32_t dataSize, PackageWriter* writer)
      : level_(level), dataSize_(dataSize), writer_(writer), out_(kStreamInPiece) {
    if (deflateInit(&deflate_, level) != Z_OK) Raise(PckStatus::kZlibError, {}, u"zlib");
    if (inflateInit(&inflate_) != Z_OK) {
      deflateEnd(&deflate_);
      Raise(PckStatus::kZlibError, {}, u"zlib");
    }
  }
  ~PieceDeflater() {
    deflateEnd(&deflate_);
    inflateEnd(&inflate_);
  }
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  void Add(uint64_t at, const uint8_t* data, size_t size) {
    if (at == 0 && fed_ != 0) {
      if (deflateReset(&deflate_) != Z_OK || inflateReset(&inflate_) != Z_OK) failed_ = true;
      fed_ = 0;
      streamBytes = 0;
      inflated_ = 0;
      inflateState_ = kUndecided;
    }
    if (failed_) return;
    if (fed_ == 0 && size >= 2) {
      const unsigned cmf = data[0];
      const unsigned flg = data[1];
      const bool header = (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 &&
                          ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
      inflateState_ = header ? kInflating : kNotAStream;
    }
    fed_ += size;
    Deflate(data, size, Z_NO_FLUSH);
    if (inflateState_ == kInflating) Inflate(data, size);
  }

  // Ends the stream; false when zlib failed on the way.
  bool Finish() {
    if (failed_) return false;
    Deflate(nullptr, 0, Z_FINISH);
    if (inflateState_ == kInflating) inflateState_ = kNotAStream;  // never ended
    return !failed_;
  }

  // Whether the data, stored as it is, would be read back as other bytes.
  bool PlainReadsAsOther() const { return fed_ >= 8 && inflateState_ == kEnded; }

  uint64_t streamBytes = 0;

 private:
  enum InflateState { kUndecided, kNotAStream, kInflating, kEnded };

  void Deflate(const uint8_t* data, size_t size, int flush) {
    deflate_.next_in = const_cast<Bytef*>(data);
    deflate_.avail_in = static_cast<uInt>(size);
    for (;;) {
      deflate_.next_out = out_.data();
      deflate_.avail_out = static_cast<uInt>(out_.size());
      const int ret = deflate(&deflate_, flush);
      const size_t got = out_.size() - deflate_.avail_out;
      streamBytes += got;
      if (writer_ && got != 0) writer_->Write(out_.data(), got);
      if (ret == Z_STREAM_END) return;
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        failed_ = true;
        return;
      }
      if (deflate_.avail_in == 0 && deflate_.avail_out != 0 && flush == Z_NO_FLUSH) return;
    }
  }

  // RunFill's rules over the data as stored bytes, for an expected size of
  // dataSize_: the stream must end within that many bytes.
  void Inflate(const uint8_t* data, size_t size) {
    inflate_.next_in = const_cast<Bytef*>(data);
    inflate_.avail_in = static_cast<uInt>(size);
    uint8_t sink[1 << 14];
    while (inflateState_ == kInflating && inflate_.avail_in != 0) {
      inflate_.next_out = sink;
      inflate_.avail_out = sizeof sink;
      const int ret = inflate(&inflate_, Z_NO_FLUSH);
      inflated_ += sizeof sink - inflate_.avail_out;
      if (inflated_ > dataSize_) {
        inflateState_ = kNotAStream;
      } else if (ret == Z_STREAM_END) {
        inflateState_ = kEnded;
      } else if (ret != Z_OK) {
        inflateState_ = kNotAStream;
      }
    }
  }

  int32_t level_;
  uint32_t dataSize_;
  PackageWriter* writer_;
  ByteBuffer out_;
  z_stream deflate_{};
  z_stream inflate_{};
  uint64_t fed_ = 0;
  uint64_t inflated_ = 0;
  InflateState inflateState_ = kUndecided;
  bool failed_ = false;
};

}  // namespace

// An entry too large to hold is written as WriteItem writes it, in two passes over
// its stored bytes, decoded in pieces: the first finds out what is stored (the
// stream at the new level when it is shorter than the data, or needed because the
// data reads as a stream; the data as it is; the old stored bytes when neither
// reads back), the second writes it. With level -1 the stored bytes are copied.
void PckArchive::RepackRun::WriteInPieces(PckEntry& entry) {
  const std::u16string name(EntryNameView(entry.name));
  const uint32_t at = static_cast<uint32_t>(writer->position());
  if (!reencode()) {
    writer->Copy(archive.file_.get(), entry.offset, entry.storedSize);
    archive.position_ = -1;
    entry.offset = at;
    return;
  }
  // Each pass sees the data from its first start only (see below).
  int starts = 0;
  int wanted = 1;
  const auto decode = [&](const PieceWriter& write, uint64_t* decoded) {
    starts = 0;
    const PckStatus status = archive.ReadEntryInPieces(
        entry,
        [&](uint64_t off, const uint8_t* data, size_t size) {
          if (off == 0) ++starts;
          if (starts == wanted) write(off, data, size);
        },
        decoded);
    if (status == PckStatus::kFileOperationError) Raise(status, name, kNoMemory);
    if (IsError(status)) Raise(status, name, kNotDecoded);
  };
  // The first pass: the stream's length, and whether the data reads as a stream.
  // Pieces from a second start (stored bytes that are the data themselves) take
  // the place of those before; the second pass skips to them.
  uint64_t decoded = 0;
  PieceDeflater count(level, entry.dataSize, nullptr);
  wanted = 0;  // every piece, restarts handled by PieceDeflater
  {
    const PckStatus status = archive.ReadEntryInPieces(
        entry,
        [&](uint64_t off, const uint8_t* data, size_t size) {
          if (off == 0) ++starts;
          count.Add(off, data, size);
        },
        &decoded);
    if (status == PckStatus::kFileOperationError) Raise(status, name, kNoMemory);
    if (IsError(status)) Raise(status, name, kNotDecoded);
  }
  if (!count.Finish()) Raise(PckStatus::kZlibError, name, kNotEncoded);
  wanted = starts;
  const uint64_t streamBytes = count.streamBytes;
  // CompressOrKeep's choice: the stream when it is shorter (level 0 never is), or
  // when the data as it is would read as other bytes.
  const bool stream =
      decoded != 0 && ((level != 0 && streamBytes < decoded) || count.PlainReadsAsOther());
  const uint64_t newStored = stream ? streamBytes : decoded;
  if (!ReadsBack(static_cast<size_t>(newStored), static_cast<size_t>(decoded), entry.dataSize)) {
    writer->Copy(archive.file_.get(), entry.offset, entry.storedSize);
    archive.position_ = -1;
    entry.offset = at;
    return;
  }
  uint64_t again = 0;
  if (stream) {
    PieceDeflater write(level, entry.dataSize, writer.get());
    decode([&write](uint64_t off, const uint8_t* data, size_t size) { write.Add(off, data, size); },
           &again);
    if (!write.Finish()) Raise(PckStatus::kZlibError, name, kNotEncoded);
  } else {
    decode([this](uint64_t, const uint8_t* data, size_t size) { writer->Write(data, size); },
           &again);
  }
  if (again != decoded || writer->position() != at + static_cast<int64_t>(newStored)) {
    Raise(PckStatus::kFileOperationError, name, kNotDecoded);
  }
  entry.offset = at;
  entry.storedSize = static_cast<uint32_t>(newStored);
}

void PckArchive::RepackRun::FinishWorkingFile() {
  writer->WriteTableAndTail(archive.entries_, level, progress);
  (void)writer->RewriteHeader();
  // The new package keeps what the old one was: its permissions, owner and group.
  if (!temp->CopyAccessFrom(real)) {
    Raise(PckStatus::kFileOperationError, kTempPackage,
          u"cannot take the permissions of the package: " + host::LastErrorText());
  }
  // The renames make "tmp.pck" the package: it must be on disk first.
  if (!temp->Sync()) Raise(PckStatus::kFileOperationError, kTempPackage, host::LastErrorText());
  archive.file_.reset();
  archive.position_ = -1;
}

void PckArchive::RepackRun::PutInPlace() {
  // "tmp.pck" is held until it is the package: the lock lives as long as `temp`.
  // It goes beside the real file first (a copy, when the current folder is on
  // another volume), under a name of its own: from then on only steps within the
  // package's folder are left, and the package's path holds a whole package at
  // every moment, the old one or the new one.
  if (!StillOwn()) {
    own = false;
    Raise(PckStatus::kFileOperationError, kTempPackage,
          u"replaced by another file while it was written");
  }
  beside = FreshNameBeside(h, real);
  if (!h.RenameFile(kTempPackage, beside)) {
    const std::u16string reason = host::LastErrorText();
    beside.clear();
    Raise(PckStatus::kFileOperationError, real, reason);
  }
  own = false;
  if (registered) host::ForgetOnInterrupt(kTempPackage);
  registered = host::RemoveOnInterrupt(beside);
  if (!MovedIsWritten()) {
    // Another file that took the name "tmp.pck" just before the move goes back
    // there, untouched; should it not go back, it stays where it is: it is not
    // this run's to remove.
    h.RenameFile(beside, kTempPackage);
    if (registered) host::ForgetOnInterrupt(beside);
    registered = false;
    beside.clear();
    Raise(PckStatus::kFileOperationError, kTempPackage,
          u"replaced by another file while it was written");
  }
  const InterruptsDeferred deferred;  // the steps below are not cut in two
  SwapIn();
  if (registered) host::ForgetOnInterrupt(beside);
  registered = false;
  beside.clear();
}

bool PckArchive::RepackRun::MovedIsWritten() const {
  // On one volume the very file, from another a copy of its length.
  host::FileId movedId;
  int64_t movedSize = -1;
  const bool sameVolume = h.GetEntryId(beside, &movedId) && movedId.device == ownId.device;
  return sameVolume ? movedId == ownId
                    : FileLength(h, beside, &movedSize) && movedSize == writer->position();
}

void PckArchive::RepackRun::SwapIn() {
  const std::u16string backup = real + u".old";
  // The old package gets its second name ".old" (never replacing a file) and the
  // new one takes the package's name in one step: no moment is left without a
  // package at the path. Where the file system makes no hard links, the old
  // package is renamed to ".old" and the new one into its place.
  if (h.LinkFile(real, backup)) {
    if (!h.ReplaceFile(beside, real)) {
      const std::u16string reason = host::LastErrorText();
      host::FileId a, b;
      if (h.GetEntryId(backup, &a) && h.GetEntryId(real, &b) && a == b) h.RemoveFile(backup);
      Raise(PckStatus::kFileOperationError, real, reason);
    }
    return;
  }
  if (!host::LastErrorMeansNoLinks() || !h.RenameFile(real, backup)) {
    Raise(PckStatus::kFileOperationError, backup, host::LastErrorText());
  }
  if (!h.RenameFile(beside, real)) {
    const std::u16string reason = host::LastErrorText();
    // Put the old package back, so that the package never goes missing.
    h.RenameFile(backup, real);
    Raise(PckStatus::kFileOperationError, real, reason);
  }
}
