// entry_reader.cpp - entries read on the calling thread, decoded ahead on the workers.
//
// The stored bytes are read through the archive's one stream on the calling thread
// (the stream keeps a position and is not shared), a batch of entries at a time,
// and each batch is decoded on a worker. Batches go through an OrderedPipeline,
// so they come back in the order they were read; Next hands their entries out one
// by one and reads more as room frees up.
#include "entry_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "work_queue.h"

namespace {

// A batch gathers small entries so that a worker is handed one job for many of
// them; an entry larger than kBatchBytes goes alone.
constexpr size_t kBatchEntries = 256;
constexpr uint64_t kBatchBytes = uint64_t{1} << 20;

// Buffers are used again rather than let go: from kSpareAtLeast on the runtime
// hands a freed block back to the system at once, and a fresh one costs a page
// fault per page. A buffer the caller is done with is decoded into again: one up
// to kPoolLargest waits in a pool (at most kPoolBuffers of them, kPoolBytes in
// all, a part of the spare bytes) for an entry it can hold; a larger one goes to
// an entry read next, or is let go. One of kSpareAtLeast or more only goes to an
// entry that fills at least half of it.
constexpr size_t kSpareAtLeast = size_t{128} << 10;
constexpr size_t kPoolLargest = size_t{4} << 20;
constexpr size_t kPoolBuffers = 2 * kBatchEntries;
constexpr uint64_t kPoolBytes = uint64_t{16} << 20;
constexpr size_t kPoolLook = 8;  // how many of the buffers kept last an entry looks at

}  // namespace

// What the entries a reader decodes in pieces share: one lock and one signal, so
// that the calling thread, waiting for the pieces of one, also serves the reads of
// the others.
struct PieceHub {
  std::mutex mutex;
  std::condition_variable changed;
};

// Between the calling thread and the worker that decodes an entry in pieces. The
// stored bytes are read on the calling thread, which alone uses the package
// stream: the worker asks for them and waits (the calling thread reads the next
// ones ahead for the entry it is writing). Decoded pieces go back in order
// through at most kPieceBuffers buffers: the worker decodes while the calling
// thread writes, and the worker of an entry after the one being written decodes
// that far ahead, then waits for its turn.
struct PieceChannel {
  static constexpr size_t kPieceBuffers = 5;
  // What a piece job may hold: the one-pass decoder's buffers and zlib's, and
  // its pieces when they are handed out.
  static constexpr uint64_t Cost(bool handOut) {
    return (handOut ? kPieceBuffers * kStreamOutPiece : 0) + (uint64_t{12} << 20);
  }

  struct Piece {
    uint64_t at = 0;
    ByteBuffer bytes;
  };

  PieceChannel(std::shared_ptr<PieceHub> hub, const PckEntry* entry, bool handOut)
      : hub(std::move(hub)), entry(entry), handOut(handOut) {}

  const std::shared_ptr<PieceHub> hub;
  const PckEntry* const entry;
  const bool handOut;  // false: the pieces are dropped on the worker
  // The read the worker waits for (all of this under hub->mutex).
  bool readAsked = false;
  uint64_t readAt = 0;
  uint8_t* readTo = nullptr;
  size_t readSize = 0;
  bool readOk = false;
  // The stored bytes after the last read, read ahead by the calling thread.
  ByteBuffer next;
  uint64_t nextAt = 0;
  bool nextHeld = false;  // `next` holds the bytes at nextAt
  bool nextWanted = false;
  size_t nextSize = 0;            // as many as the last read asked for
  std::deque<Piece> decoded;      // not yet written, oldest first
  std::vector<ByteBuffer> spare;  // written, for the next pieces
  size_t made = 0;                // buffers made so far
  bool abandoned = false;         // the caller stops: reads fail, pieces are dropped
  bool finished = false;
  PckStatus status = PckStatus::kSuccess;
  bool noMemory = false;
  PckStreamResult result;

  // On the worker: DecompressBlockStreaming for the entry.
  void Decode() {
    std::mutex& mutex = hub->mutex;
    std::condition_variable& changed = hub->changed;
    const uint64_t length = entry->storedSize;
    const auto read = [&](uint64_t at, uint8_t* data, size_t size) {
      std::unique_lock<std::mutex> lock(mutex);
      if (abandoned) return false;
      if (nextHeld && nextAt == at && next.size() >= size) {
        std::memcpy(data, next.data(), size);
        nextHeld = false;
        nextAt = at + size;
        nextWanted = nextAt < length;
        changed.notify_all();
        return true;
      }
      nextHeld = false;
      nextWanted = false;
      readAsked = true;
      readAt = at;
      readTo = data;
      readSize = size;
      changed.notify_all();
      changed.wait(lock, [this] { return !readAsked || abandoned; });
      if (readAsked || !readOk) return false;
      nextAt = at + size;
      nextSize = size;
      nextWanted = nextAt < length;
      return true;
    };
    const auto write = [&](uint64_t at, const uint8_t* data, size_t size) {
      if (!handOut) return;
      Piece piece;
      piece.at = at;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return abandoned || !spare.empty() || made < kPieceBuffers; });
        if (abandoned) return;
        if (!spare.empty()) {
          piece.bytes = std::move(spare.back());
          spare.pop_back();
        } else {
          ++made;
        }
      }
      ResizeForOverwrite(&piece.bytes, size);
      std::memcpy(piece.bytes.data(), data, size);
      std::lock_guard<std::mutex> lock(mutex);
      decoded.push_back(std::move(piece));
      changed.notify_all();
    };
    PckStatus got = PckStatus::kZlibError;
    PckStreamResult outcome;
    bool outOfMemory = false;
    try {
      got = DecompressBlockStreaming(entry->storedSize, entry->dataSize, read, write, &outcome);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    status = got;
    result = outcome;
    noMemory = outOfMemory;
    finished = true;
    changed.notify_all();
  }

  // On the calling thread, for the first of `channels` (oldest first): hands its
  // pieces to `write` until its worker is done, serving the reads of every
  // channel's worker with read(entry, offset, data, size) meanwhile. What `write`
  // throws stops the worker first.
  template <typename Read>
  static void Serve(const std::deque<std::shared_ptr<PieceChannel>>& channels, const Read& read,
                    const PckArchive::PieceWriter& write) {
    PieceChannel& front = *channels.front();
    std::unique_lock<std::mutex> lock(front.hub->mutex);
    std::condition_variable& changed = front.hub->changed;
    const auto asking = [&channels]() -> PieceChannel* {
      for (const std::shared_ptr<PieceChannel>& channel : channels) {
        if (channel->readAsked) return channel.get();
      }
      return nullptr;
    };
    for (;;) {
      PieceChannel* reader = nullptr;
      changed.wait(lock, [&] {
        reader = asking();
        return reader || !front.decoded.empty() || front.finished || front.nextWanted;
      });
      if (reader) {
        lock.unlock();
        const bool ok = read(*reader->entry, reader->readAt, reader->readTo, reader->readSize);
        lock.lock();
        reader->readOk = ok;
        reader->readAsked = false;
        changed.notify_all();
        continue;
      }
      if (!front.decoded.empty()) {
        Piece piece = std::move(front.decoded.front());
        front.decoded.pop_front();
        lock.unlock();
        try {
          write(piece.at, piece.bytes.data(), piece.bytes.size());
        } catch (...) {
          front.Abandon();
          throw;
        }
        lock.lock();
        front.spare.push_back(std::move(piece.bytes));
        changed.notify_all();
        continue;
      }
      if (front.finished) return;  // every piece written
      // Nothing asked: the stored bytes the worker will ask for next, as many as
      // it asked for last.
      const uint64_t at = front.nextAt;
      const size_t size =
          static_cast<size_t>(std::min<uint64_t>(front.nextSize, front.entry->storedSize - at));
      front.nextWanted = false;
      lock.unlock();
      bool ok = false;
      try {
        if (front.next.size() != size) ResizeForOverwrite(&front.next, size);
        ok = read(*front.entry, at, front.next.data(), size);
      } catch (const std::bad_alloc&) {
        // No room to read ahead: the worker asks for what it needs.
      }
      lock.lock();
      if (ok && !front.readAsked && front.nextAt == at) {
        front.nextHeld = true;
        changed.notify_all();
      }
    }
  }

  // Stops the worker, if it runs, without waiting.
  void Stop() {
    std::lock_guard<std::mutex> lock(hub->mutex);
    abandoned = true;
    hub->changed.notify_all();
  }

  // Stops the worker and waits until it is done.
  void Abandon() {
    Stop();
    std::unique_lock<std::mutex> lock(hub->mutex);
    hub->changed.wait(lock, [this] { return finished; });
  }
};

struct PckEntryReader::Ahead {
  struct Item {
    const PckEntry* entry = nullptr;
    PckStatus status = PckStatus::kSuccess;
    bool decoded = false;  // the decoding ran: `data` is what ReadEntry leaves in the buffer
    PckFailure failure;
    size_t storedAt = 0;  // where its stored bytes begin in the batch's
    ByteBuffer data;
  };
  struct Batch {
    std::vector<Item> items;
    ByteBuffer stored;  // the stored bytes of the items, one after another
    size_t handedOut = 0;
    std::shared_ptr<PieceChannel> pieces;  // for an entry read in pieces
  };

  // The pool's buffers are a part of the budget.
  Ahead(unsigned threads, uint64_t largest)
      : pipeline(threads, 2 * static_cast<size_t>(threads) + 2, 1,
                 2 * largest + PckEntryReader::kReadAheadBytes - kPoolBytes) {
    pool.reserve(kPoolBuffers);  // so that keeping a buffer never allocates
  }
  // A worker that waits for the stored bytes of an entry read in pieces stops,
  // so that the pipeline's end does not wait for it.
  ~Ahead() {
    for (const std::shared_ptr<PieceChannel>& channel : channels) channel->Stop();
  }

  OrderedPipeline<Batch> pipeline;
  size_t queued = 0;             // position in chosen_ of the first entry not yet read
  std::vector<ByteBuffer> pool;  // buffers the caller is done with
  uint64_t poolBytes = 0;        // their capacity in all
  std::deque<std::shared_ptr<PieceChannel>> channels;  // those of the slots, oldest first
  std::shared_ptr<PieceHub> hub = std::make_shared<PieceHub>();

  // Keeps `buffer` for later, or lets it go when the pool is full.
  void Keep(ByteBuffer&& buffer) {
    const size_t capacity = buffer.capacity();
    if (capacity == 0 || pool.size() == kPoolBuffers || poolBytes + capacity > kPoolBytes) return;
    pool.push_back(std::move(buffer));
    poolBytes += capacity;
  }
};

namespace {

// The most decoding `entry` may hold at once: its stored bytes and its data. An
// entry that ReadEntry refuses before allocating anything holds nothing. Data
// that grows with its stream is charged the most the stream can decode to (its
// claim, which the refusal keeps within MostInflatedFrom).
uint64_t EntryCost(const PckEntry& entry, int64_t fileSize, uint64_t appendLimit) {
  if (static_cast<int64_t>(entry.offset) + entry.storedSize > fileSize ||
      !StoredSizeCanHold(entry.storedSize, entry.dataSize)) {
    return 0;
  }
  uint64_t data = entry.dataSize;
  if (data == 0 && entry.storedSize != 0) {
    // Append mode: as far as the stream goes, within the library's limit.
    data = std::min<uint64_t>(MostInflatedFrom(entry.storedSize), appendLimit);
  }
  return entry.storedSize + data;
}

}  // namespace

PckEntryReader::PckEntryReader(PckArchive* archive, std::vector<size_t> chosen,
                               PckLargeEntries large)
    : archive_(archive), chosen_(std::move(chosen)), large_(large) {
  const unsigned threads = PckThreadCount();
  if (threads < 2 || chosen_.size() < 2 || !archive_->IsOpen()) return;
  try {
    uint64_t largest = 0;
    // The budget follows memory really taken, never a claim: an entry whose data
    // grows with its stream does not raise it, nor one read in pieces; one charged
    // beyond it is read ahead alone.
    for (size_t index : chosen_) {
      const PckEntry& entry = archive_->entries_[index];
      if (!ReadsInPieces(entry) && DecodeSetsAsideWhole(entry.storedSize, entry.dataSize)) {
        largest =
            std::max(largest, EntryCost(entry, archive_->fileSize_, PckArchive::kAppendLimit));
      }
    }
    ahead_ = std::make_unique<Ahead>(threads, largest);
    // No worker started: each entry is read as it is asked for, as with one thread.
    if (!ahead_->pipeline.threaded()) ahead_.reset();
  } catch (const std::bad_alloc&) {
    ahead_.reset();
  }
}

PckEntryReader::~PckEntryReader() = default;

bool PckEntryReader::HasNext() const { return next_ < chosen_.size(); }

const PckEntry& PckEntryReader::NextEntry() const { return archive_->entries_[chosen_[next_]]; }

void PckEntryReader::ReadAhead(Spares* spares) {
  Ahead& ahead = *ahead_;
  OrderedPipeline<Ahead::Batch>& pipeline = ahead.pipeline;
  // A spare buffer of kSpareAtLeast or more goes to a use that fills at least half
  // of it; every buffer used again is charged at its whole size.
  const auto fits = [](const ByteBuffer& spare, uint64_t size) {
    return size != 0 && spare.capacity() >= size &&
           (spare.capacity() < kSpareAtLeast || spare.capacity() / 2 <= size);
  };
  try {
    while (ahead.queued < chosen_.size()) {
      // An entry read in pieces is not read here: its slot only keeps its place
      // in the order, and NextInPieces reads it.
      if (ReadsInPieces(archive_->entries_[chosen_[ahead.queued]])) {
        const PckEntry* entry = &archive_->entries_[chosen_[ahead.queued]];
        Ahead::Batch batch;
        batch.items.resize(1);
        batch.items[0].entry = entry;
        if (large_ == PckLargeEntries::kWhole) {
          // Read whole by Next when its turn comes.
          if (!pipeline.HasRoom(0)) return;
          pipeline.Push(std::move(batch), 0, std::function<void(Ahead::Batch&)>());
          ++ahead.queued;
          continue;
        }
        const bool handOut = large_ == PckLargeEntries::kInPieces;
        const uint64_t cost = PieceChannel::Cost(handOut);
        if (!pipeline.HasRoom(cost)) return;
        std::shared_ptr<PieceChannel> channel =
            std::make_shared<PieceChannel>(ahead.hub, entry, handOut);
        batch.pieces = channel;
        ahead.channels.push_back(channel);
        pipeline.Push(std::move(batch), cost, [channel](Ahead::Batch&) { channel->Decode(); });
        ++ahead.queued;
        continue;
      }
      // The batch: entries up to kBatchBytes, or one larger entry alone. The
      // entries refused before reading cost nothing.
      uint64_t cost = 0;
      uint64_t storedTotal = 0;
      size_t end = ahead.queued;
      size_t dataSpareTo = SIZE_MAX;
      while (end < chosen_.size() && end - ahead.queued < kBatchEntries) {
        const PckEntry& entry = archive_->entries_[chosen_[end]];
        const size_t k = end - ahead.queued;
        if (ReadsInPieces(entry)) break;  // never the first (see above)
        uint64_t one = EntryCost(entry, archive_->fileSize_, PckArchive::kAppendLimit);
        if (one != 0 && dataSpareTo == SIZE_MAX && fits(spares->data, entry.dataSize)) {
          dataSpareTo = k;
          one += spares->data.capacity() - entry.dataSize;
        }
        if (k != 0 && cost + one > kBatchBytes) {
          if (dataSpareTo == k) dataSpareTo = SIZE_MAX;
          break;
        }
        cost += one;
        if (one != 0) storedTotal += entry.storedSize;
        ++end;
      }
      const bool storedSpare = fits(spares->stored, storedTotal);
      if (storedSpare) cost += spares->stored.capacity() - storedTotal;
      if (!pipeline.HasRoom(cost)) return;

      Ahead::Batch batch;
      const size_t count = end - ahead.queued;
      batch.items.resize(count);
      if (storedSpare) batch.stored = std::move(spares->stored);
      try {
        ResizeForOverwrite(&batch.stored, storedTotal);
      } catch (const std::bad_alloc&) {
        // One entry alone fails as ReadEntry fails it; a batch is read later.
        if (count != 1) throw;
        ByteBuffer().swap(batch.stored);
        storedTotal = 0;
        batch.items[0].status = PckStatus::kFileOperationError;
      }
      // The stored bytes of entries that follow each other in the package (as
      // the writers place them) are read in one go; any others, and all of them
      // when that read comes short, entry by entry.
      bool contiguous = storedTotal != 0;
      uint64_t at = 0;
      int64_t next = -1;
      for (size_t k = 0; k < count; ++k) {
        Ahead::Item& item = batch.items[k];
        item.entry = &archive_->entries_[chosen_[ahead.queued + k]];
        if (IsError(item.status)) {  // no memory for its stored bytes
          item.failure = PckArchive::NoMemoryFailure(*item.entry);
          continue;
        }
        item.status = archive_->CheckStoredBytes(*item.entry);
        if (IsError(item.status)) {
          item.failure = archive_->failure_;
          continue;
        }
        if (next >= 0 && next != static_cast<int64_t>(item.entry->offset)) contiguous = false;
        next = static_cast<int64_t>(item.entry->offset) + item.entry->storedSize;
        item.storedAt = static_cast<size_t>(at);
        at += item.entry->storedSize;
      }
      if (contiguous) {
        const Ahead::Item* first = nullptr;
        for (const Ahead::Item& item : batch.items) {
          if (!IsError(item.status)) {
            first = &item;
            break;
          }
        }
        contiguous =
            archive_->ReadAt(first->entry->offset, batch.stored.data(), storedTotal) == storedTotal;
      }
      bool anyToDecode = false;
      for (Ahead::Item& item : batch.items) {
        if (IsError(item.status)) continue;
        if (!contiguous) {
          item.status = archive_->ReadStoredBytes(*item.entry, batch.stored.data() + item.storedAt);
          if (IsError(item.status)) {
            item.failure = archive_->failure_;
            continue;
          }
        }
        anyToDecode = true;
        const uint32_t size = item.entry->dataSize;
        if (&item - batch.items.data() == static_cast<std::ptrdiff_t>(dataSpareTo)) {
          item.data = std::move(spares->data);
        } else if (size != 0) {
          // The smallest that fits of the buffers kept last (a look at all of
          // them for every small entry would cost more than it saves).
          size_t best = SIZE_MAX;
          const size_t from = ahead.pool.size() - std::min(ahead.pool.size(), kPoolLook);
          for (size_t j = from; j < ahead.pool.size(); ++j) {
            if (fits(ahead.pool[j], size) &&
                (best == SIZE_MAX || ahead.pool[j].capacity() < ahead.pool[best].capacity())) {
              best = j;
            }
          }
          const size_t extra = best == SIZE_MAX ? 0 : ahead.pool[best].capacity() - size;
          if (best != SIZE_MAX && pipeline.HasRoom(cost + extra)) {
            cost += extra;
            ahead.poolBytes -= ahead.pool[best].capacity();
            item.data = std::move(ahead.pool[best]);
            if (best != ahead.pool.size() - 1) ahead.pool[best] = std::move(ahead.pool.back());
            ahead.pool.pop_back();
          }
        }
      }
      std::function<void(Ahead::Batch&)> work;
      if (anyToDecode) {
        // On a worker: only the batch's own buffers and the codec are touched.
        work = [](Ahead::Batch& slot) {
          for (Ahead::Item& item : slot.items) {
            if (IsError(item.status)) continue;
            item.decoded = true;
            try {
              item.status = PckArchive::DecodeStoredBytes(
                  *item.entry, slot.stored.data() + item.storedAt, &item.data, &item.failure);
            } catch (const std::bad_alloc&) {
              ByteBuffer().swap(item.data);
              item.status = PckStatus::kFileOperationError;
              item.failure = PckArchive::NoMemoryFailure(*item.entry);
            }
          }
        };
      }
      pipeline.Push(std::move(batch), cost, std::move(work));
      ahead.queued = end;
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out outside any entry: the batch not pushed is read again later,
    // or entry by entry when nothing is ahead of it.
  }
}

PckStatus PckEntryReader::Next(ByteBuffer* buffer) {
  if (!ahead_) {
    return archive_->ReadEntry(archive_->entries_[chosen_[next_++]], buffer);
  }
  Ahead& ahead = *ahead_;
  OrderedPipeline<Ahead::Batch>& pipeline = ahead.pipeline;
  // The caller's last buffer and the stored bytes of the batch done with, when
  // entries read ahead can use them; let go otherwise, when this call returns.
  Spares spares;
  if (pipeline.empty()) ReadAhead(&spares);
  if (pipeline.empty()) {
    // Nothing could be read ahead: this entry is read as ReadEntry reads it.
    ahead.queued = ++next_;
    return archive_->ReadEntry(archive_->entries_[chosen_[next_ - 1]], buffer);
  }
  if (pipeline.Peek().pieces) {
    // An entry meant for NextInPieces, asked for whole: its worker stops, and the
    // entry is read as ReadEntry reads it.
    DropPieces();
    PckStatus status = archive_->ReadEntry(archive_->entries_[chosen_[next_++]], buffer);
    ReadAhead(&spares);
    return status;
  }
  Ahead::Batch& batch = pipeline.Front();
  Ahead::Item& item = batch.items[batch.handedOut++];
  const PckEntry& entry = archive_->entries_[chosen_[next_++]];
  PckStatus status = item.status;
  PckFailure failure;
  if (!IsError(status) && !item.decoded) {
    // Read but never decoded (the work could not be queued): decoded here instead.
    status = archive_->ReadEntry(entry, buffer);
    failure = archive_->failure_;
  } else {
    failure = std::move(item.failure);
    // A refusal before decoding leaves the caller's buffer as it was, as ReadEntry does.
    if (item.decoded) {
      ByteBuffer old = std::move(*buffer);
      *buffer = std::move(item.data);
      if (old.capacity() > kPoolLargest) {
        spares.data = std::move(old);
      } else {
        ahead.Keep(std::move(old));
      }
    }
  }
  if (batch.handedOut == batch.items.size()) {
    spares.stored = std::move(batch.stored);
    pipeline.Pop();
    ReadAhead(&spares);
  }
  // Set last: reading ahead fills failure() for the entries it refuses.
  archive_->failure_ = std::move(failure);
  return status;
}

bool PckEntryReader::NextReadsInPieces() const {
  return ReadsInPieces(archive_->entries_[chosen_[next_]]);
}

PckStatus PckEntryReader::NextInPieces(const PckArchive::PieceWriter& given, uint64_t* decoded) {
  const PckEntry& entry = archive_->entries_[chosen_[next_++]];
  static const PckArchive::PieceWriter kNowhere = [](uint64_t, const uint8_t*, size_t) {};
  const PckArchive::PieceWriter& write = large_ == PckLargeEntries::kChecked ? kNowhere : given;
  if (!ahead_) return archive_->ReadEntryInPieces(entry, write, decoded);
  Ahead& ahead = *ahead_;
  OrderedPipeline<Ahead::Batch>& pipeline = ahead.pipeline;
  Spares spares;
  if (pipeline.empty()) ReadAhead(&spares);
  if (pipeline.empty()) {
    // Nothing ahead (the entry's job did not fit): read here, and the entries
    // after it start here.
    ahead.queued = next_;
    ReadAhead(&spares);
    return archive_->ReadEntryInPieces(entry, write, decoded);
  }
  // The front slot is this entry's: its worker decodes it while this thread reads
  // its stored bytes and writes its pieces, and the other workers go on with the
  // entries after it.
  const std::shared_ptr<PieceChannel> channel = pipeline.Peek().pieces;
  ReadAhead(&spares);
  archive_->failure_ = PckFailure{};
  *decoded = 0;
  PckStatus status = archive_->CheckStoredBytes(entry);
  if (!IsError(status)) {
    try {
      PieceChannel::Serve(
          ahead.channels,
          [this](const PckEntry& stored, uint64_t at, uint8_t* data, size_t size) {
            return archive_->ReadAt(static_cast<int64_t>(stored.offset + at), data, size) == size;
          },
          write);
    } catch (...) {
      DropPieces();
      throw;
    }
    if (channel->noMemory) {
      archive_->failure_ = PckArchive::NoMemoryFailure(entry);
      status = PckStatus::kFileOperationError;
    } else {
      status = archive_->FinishInPieces(entry, channel->status, channel->result, decoded);
    }
  }
  DropPieces();
  ReadAhead(&spares);
  return status;
}

void PckEntryReader::DropPieces() {
  Ahead& ahead = *ahead_;
  ahead.channels.front()->Abandon();
  ahead.channels.pop_front();
  ahead.pipeline.Front();
  ahead.pipeline.Pop();
}

bool PckEntryReader::ReadsInPieces(const PckEntry& entry) const {
  const uint32_t largest =
      large_ == PckLargeEntries::kWhole ? PckArchive::kWholeEntryLargest : kWholeLargest;
  return entry.dataSize != 0 && (entry.dataSize > largest || entry.storedSize > largest);
}
