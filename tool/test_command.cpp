// test_command.cpp - --test: reads and decodes every chosen entry, writing nothing.
#include <string>

#include "archive.h"
#include "console.h"
#include "entry_reader.h"
#include "long_options.h"
#include "names.h"
#include "package_diff.h"

// Reads and decodes each chosen entry, discarding the data; returns kExitUsage if the package
// cannot be opened, kExitFailed if any entry is damaged or an include matched nothing, else
// kExitSuccess.
int TestCommand(const LongOptions& options, PckNameSelection* selection) {
  PckArchive archive;
  if (!OpenForLongRun(&archive, options.package)) return kExitUsage;
  const EntryList& entries = archive.entries();
  std::vector<size_t> chosen = ChooseEntries(entries, selection);
  // The count is taken here because chosen is moved into the reader on the next statement.
  const int32_t total = static_cast<int32_t>(chosen.size());
  // Decoded ahead on the workers, handed back here in table order.
  PckEntryReader reader(&archive, std::move(chosen), PckLargeEntries::kChecked);
  ByteBuffer buffer;
  std::string json;
  uint64_t dataBytes = 0;
  uint64_t storedBytes = 0;
  int64_t damaged = 0;
  int32_t n = 0;
  while (reader.HasNext()) {
    const PckEntry& entry = reader.NextEntry();
    // Pre-increment makes the first entry report as 1 of total, the last as total of total.
    ConsoleProgress(++n, total, u"test data");
    // A large entry is decoded in pieces, which go nowhere: only its status counts.
    const bool inPieces = reader.NextReadsInPieces();
    uint64_t decoded = 0;
    const PckStatus status =
        inPieces ? reader.NextInPieces([](uint64_t, const uint8_t*, size_t) {}, &decoded)
                 : reader.Next(&buffer);
    // The decoded length comes from decoded for a piece-read entry and from the buffer otherwise;
    // an empty result means the entry is sound.
    const std::u16string damage = EntryDamage(
        archive, entry, status, inPieces ? static_cast<size_t>(decoded) : buffer.size());
    dataBytes += entry.dataSize;
    storedBytes += entry.storedSize;
    if (!damage.empty()) {
      ++damaged;
      PrintDiagnostic(EntryNameView(entry.name), damage);
    }
    if (options.json) {
      AppendEntryJson(&json, entry);
      json += ",\"status\":";
      // Damage with a non-error status, such as a short decode, is reported under the kZlibError
      // text.
      AppendJsonString(&json, damage.empty()    ? u"ok"
                              : IsError(status) ? StatusText(status)
                                                : StatusText(PckStatus::kZlibError));
      if (options.hash) {
        // The data as -x writes it: its first dataSize bytes.
        PckDigest digest;
        // A digest is written only for an undamaged entry whose hash succeeds; otherwise sha256 is
        // null.
        if (damage.empty() && PckSha256(buffer.data(), entry.dataSize, &digest)) {
          json += ",\"sha256\":\"" + PckDigestHex(digest) + '"';
        } else {
          json += ",\"sha256\":null";
        }
      }
      json += "}\n";
      FlushJson(&json, false);
    }
  }
  EndProgress();
  const bool unmatched = ReportUnmatchedIncludes(*selection);
  if (options.json) {
    // The summary line follows every entry line, with totals summed over all chosen entries,
    // damaged or not.
    json += "{\"type\":\"summary\",\"entries\":" + std::to_string(total) +
            ",\"size\":" + std::to_string(dataBytes) +
            ",\"stored\":" + std::to_string(storedBytes) +
            ",\"damaged\":" + std::to_string(damaged) + "}\n";
    FlushJson(&json, true);
  } else {
    PrintData(Format(
        u"%d %s tested, %d bytes, %d damaged\n",
        {total, total == 1 ? u"entry" : u"entries", static_cast<int64_t>(dataBytes), damaged}));
  }
  return damaged > 0 || unmatched ? kExitFailed : kExitSuccess;
}
