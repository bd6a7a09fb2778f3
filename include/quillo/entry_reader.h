// entry_reader.h - PckEntryReader: the chosen entries of an open package, decoded
// ahead on the library's worker threads and handed out in order.
//
// Extraction and testing read many entries one after another and do something slow
// with each (write a file, say) on the calling thread. The reader reads the stored
// bytes of the entries that come next and decodes them on worker threads meanwhile,
// so that the caller finds each entry decoded when it asks for it. What the caller
// sees is exactly what ReadEntry would give, entry by entry, in the same order:
// only the moment of the decoding moves.
#ifndef QUILLO_ENTRY_READER_H_
#define QUILLO_ENTRY_READER_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "archive.h"
#include "codec.h"
#include "status.h"

// What a reader does with the entries too large to hold whole.
enum class PckLargeEntries {
  // Next reads every entry whole; those beyond PckArchive::kWholeEntryLargest are
  // not read ahead but read by Next on the calling thread, as ReadEntry reads them.
  kWhole,
  // Entries beyond PckEntryReader::kWholeLargest are meant for NextInPieces, which
  // has them decoded a piece at a time on the workers.
  kInPieces,
  // As kInPieces, for a caller that only needs each one's status and size (a
  // test): the pieces are not handed to NextInPieces' writer, so such entries are
  // decoded ahead side by side, as far as the workers go.
  kChecked,
};

class PckEntryReader {
 public:
  // Reads the entries of `archive` at the positions `chosen` of archive->entries(),
  // in the order given (normally table order); no other entry is read or decoded.
  // The archive must stay open and unchanged, and must not be used by anything
  // else, until the reader is destroyed; it is used by one thread at a time, the
  // one that made it. With one thread (PckThreadCount() == 1) every entry is read
  // by ReadEntry when it is asked for, and nothing is read ahead. Cannot fail: a
  // reader that cannot start workers reads as with one thread.
  //
  // Memory, whatever the sizes of the entries or the claims of the table: what is
  // read ahead (not yet handed out) holds at most twice the largest entry read
  // whole plus kReadAheadBytes, less the 16 MiB of buffers kept for reuse, which
  // come on top: 96 MiB at the very most. An entry that reads in pieces
  // (ReadsInPieces: data or stored bytes beyond kWholeLargest) is never held
  // whole: a worker decodes it a piece at a time, charged 32 MiB (its decoder and
  // at most five pieces of 4 MiB; 12 MiB for kChecked, whose pieces are dropped
  // there), and NextInPieces writes the pieces while reading the stored bytes for
  // it; the entry after it, if it reads in pieces too, is decoded that far ahead
  // on another worker meanwhile, and small entries after them as the budget
  // allows. Any other entry is charged its
  // stored bytes and its data (for an empty entry whose stored bytes are a
  // stream, the 64 MiB it may decode to); one charged beyond the budget is read
  // ahead only when nothing else is in flight, and then alone. The caller's
  // buffer holds the entry last handed out (at most kWholeLargest, or such an
  // empty entry). Each worker adds zlib's state and its thread's stack.
  PckEntryReader(PckArchive* archive, std::vector<size_t> chosen,
                 PckLargeEntries large = PckLargeEntries::kWhole);
  // Waits for the decoding under way and drops what was read ahead.
  ~PckEntryReader();
  PckEntryReader(const PckEntryReader&) = delete;
  PckEntryReader& operator=(const PckEntryReader&) = delete;

  // True while an entry is left to be handed out.
  bool HasNext() const;
  // The entry that Next hands out next (only while HasNext()).
  const PckEntry& NextEntry() const;

  // Hands out the next chosen entry: returns what archive->ReadEntry(entry, buffer)
  // returns for it, leaves in `buffer` what that leaves there (the decoded bytes on
  // success, shorter than dataSize when the stream ends early) and fills
  // archive->failure() as it does, with the same subject and reason; an entry that
  // does not fit in memory is that entry's kFileOperationError, and the next ones
  // are read as before. Nothing is thrown. Only while HasNext().
  // An entry that reads in pieces (NextReadsInPieces()) is read whole here, as
  // ReadEntry reads it: such an entry is meant for NextInPieces.
  PckStatus Next(ByteBuffer* buffer);

  // True when the next entry reads in pieces (ReadsInPieces). Only while HasNext().
  bool NextReadsInPieces() const;
  // Hands out the next entry, one that reads in pieces: returns what
  // archive->ReadEntryInPieces(entry, write, decoded) returns for it, with its
  // calls of `write` (all on the calling thread) and failure(), decoded on a worker
  // while the others go on with the entries after it. Nothing is thrown but what
  // `write` throws. A reader made kChecked never calls `write`. Only while
  // HasNext() and NextReadsInPieces().
  PckStatus NextInPieces(const PckArchive::PieceWriter& write, uint64_t* decoded);

  // What the entries read ahead may hold at once besides two of the largest entry
  // read whole (see the constructor).
  static constexpr uint64_t kReadAheadBytes = uint64_t{80} << 20;
  // Entries whose data or stored bytes are larger than this are handed out in
  // pieces (NextInPieces) by a reader made for it (kInPieces, kChecked), so that
  // memory does not follow an entry's size; an entry of dataSize 0 is read whole
  // (see the constructor).
  static constexpr uint32_t kWholeLargest = uint32_t{8} << 20;
  // True when this reader hands `entry` out in pieces (for kWhole: beyond
  // PckArchive::kWholeEntryLargest, read whole by Next all the same).
  bool ReadsInPieces(const PckEntry& entry) const;

 private:
  struct Ahead;  // the pipeline of entries read ahead

  // Buffers an entry is done with, for the entries read next.
  struct Spares {
    ByteBuffer data;
    ByteBuffer stored;
  };

  // Reads the entries that come next and starts their decoding, as far as the
  // window has room; the spares may become the buffers of some of them.
  void ReadAhead(Spares* spares);
  // Takes the front slot, that of an entry read in pieces, once its worker has
  // stopped (it is told to stop if it has not finished).
  void DropPieces();

  PckArchive* archive_;
  std::vector<size_t> chosen_;
  PckLargeEntries large_;
  size_t next_ = 0;  // position in chosen_ of the entry Next hands out next
  std::unique_ptr<Ahead> ahead_;
};

#endif  // QUILLO_ENTRY_READER_H_
