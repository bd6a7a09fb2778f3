// cat_command.cpp - --cat: the bytes of one entry on standard output, as -x writes them.
#include <string>

#include "archive.h"
#include "console.h"
#include "host/host.h"
#include "long_options.h"
#include "names.h"

namespace {

char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The entry that -x leaves on disk under `name`: the last one of that name. A name
// that differs only in the case of ASCII letters is taken when no name is equal.
const PckEntry* FindEntry(const EntryList& entries, std::u16string_view name) {
  const PckEntry* folded = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::u16string_view candidate = EntryNameView(it->name);
    if (candidate == name) return &*it;
    if (!folded && EqualIgnoringAsciiCase(candidate, name)) folded = &*it;
  }
  return folded;
}

// --cat of an entry too large to hold: decoded once in pieces that go nowhere, to
// know that it is whole (a damaged entry writes nothing), then again onto standard
// output. Pieces from a second start (stored bytes that are the data themselves)
// replace the ones before: the second pass writes only those.
int CatInPieces(PckArchive& archive, const PckEntry& entry) {
  int starts = 0;
  uint64_t decoded = 0;
  const PckStatus status = archive.ReadEntryInPieces(
      entry, [&starts](uint64_t at, const uint8_t*, size_t) { starts += at == 0; }, &decoded);
  const std::u16string damage = EntryDamage(archive, entry, status, static_cast<size_t>(decoded));
  if (!damage.empty()) {
    PrintDiagnostic(EntryNameView(entry.name), damage);
    return kExitFailed;
  }
  const int wanted = starts;
  starts = 0;
  bool written = true;
  const PckStatus again = archive.ReadEntryInPieces(
      entry,
      [&](uint64_t at, const uint8_t* data, size_t size) {
        starts += at == 0;
        if (starts == wanted && written) written = host::WriteStdoutBytes(data, size);
      },
      &decoded);
  if (IsError(again)) {
    PrintDiagnostic(EntryNameView(entry.name), EntryDamage(archive, entry, again, 0));
    return kExitFailed;
  }
  if (!written) {
    ReportStdoutFailure();
    return kExitFailed;
  }
  return kExitSuccess;
}

}  // namespace

int CatCommand(const LongOptions& options) {
  PckArchive archive;
  if (!OpenForLongRun(&archive, options.package)) return kExitUsage;
  std::u16string name = options.entryName;
  for (char16_t& c : name) {
    if (c == u'/') c = u'\\';
  }
  const PckEntry* entry = FindEntry(archive.entries(), name);
  if (!entry) {
    PrintDiagnostic(name, StatusText(PckStatus::kFileNotFound));
    return kExitUsage;
  }
  if (PckArchive::ReadsInPieces(*entry)) return CatInPieces(archive, *entry);
  ByteBuffer buffer;
  const PckStatus status = archive.ReadEntry(*entry, &buffer);
  // A damaged entry, also one whose stream ends before dataSize bytes, writes nothing.
  const std::u16string damage = EntryDamage(archive, *entry, status, buffer.size());
  if (!damage.empty()) {
    PrintDiagnostic(EntryNameView(entry->name), damage);
    return kExitFailed;
  }
  if (!host::WriteStdoutBytes(buffer.data(), entry->dataSize)) {
    ReportStdoutFailure();
    return kExitFailed;
  }
  return kExitSuccess;
}
