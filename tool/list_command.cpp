// list_command.cpp - writes the entry names of a package to "<package>.lst.txt".
#include <bit>
#include <string>
#include <vector>

#include "archive.h"
#include "commands.h"
#include "console.h"
#include "host/host.h"
#include "names.h"
#include "options.h"
#include "pending_file.h"

int ListCommand() {
  std::u16string listPath = *toolOptions.packagePath;
  // The list file's text, UTF-16 little-endian with a byte-order mark, each line
  // ending in CR LF, made as the table is read: the entries themselves are not
  // kept, so that a large table costs its names, not a whole entry each. The text
  // is held in pieces of about kPiece bytes, so that a long list is never copied
  // as it grows.
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<std::string> pieces(1);
  pieces.back().reserve(kPiece);
  pieces.back() = "\xFF\xFE";
  const PckArchive::EntryVisitor addName = [&pieces](const PckEntry& entry) {
    const std::u16string_view name = EntryNameView(entry.name);
    const size_t size = 2 * name.size() + 4;
    if (pieces.back().size() + size > pieces.back().capacity()) {
      pieces.emplace_back().reserve(kPiece);
    }
    std::string& bytes = pieces.back();
    if constexpr (std::endian::native == std::endian::little) {
      // The units as they are in memory.
      bytes.append(reinterpret_cast<const char*>(name.data()), 2 * name.size());
    } else {
      for (char16_t unit : name) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
      }
    }
    bytes.append("\r\0\n\0", 4);
  };
  PckArchive archive;
  if (!MountPackage(&archive, &addName)) return 0;

  // The last '.' anywhere in the path, directory part included, ends the base.
  const size_t dot = listPath.rfind(u'.');
  if (dot != std::u16string::npos) listPath.resize(dot);
  listPath += u".lst.txt";

  // The list file replaces an older one whole: it is written beside it and renamed
  // over it once complete, so a failure leaves no empty or cut list file behind.
  // A folder (or a file the process may not write) at the list path is refused
  // before anything is printed, as the open of the list file refused it.
  if (!host::MayReplaceFile(listPath)) {
    PrintDiagnostic(listPath, host::LastErrorText());
    return 0;
  }
  PendingFile pending;
  if (!pending.Begin(listPath)) {
    PrintDiagnostic(listPath, pending.reason());
    return 0;
  }
  PrintFormat(u"\nwrite file list to '%s'\n", {listPath});
  for (const std::string& bytes : pieces) {
    if (pending.file()->Write(bytes.data(), bytes.size()) != bytes.size()) {
      const std::u16string reason = host::LastErrorText();
      pending.Abandon();
      PrintDiagnostic(listPath, reason);
      return 0;
    }
  }
  // Not waited for on the disk: a list is written again from its package at any
  // time, as an extraction's files are; the rename still never shows a cut list.
  if (!pending.Commit(/*durable=*/false)) {
    PrintDiagnostic(listPath, pending.reason());
    return 0;
  }
  return 1;
}
