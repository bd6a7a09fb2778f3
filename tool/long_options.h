// long_options.h - runs whose command line holds long options ("--name").
//
// The original's parser (options.h) reads every argument that begins with "--" as an
// option whose letter is '-', and ignores it. Those arguments are quillo's own: a
// command line that holds one is parsed here instead, and the run prints no banner
// and no mode line, keeps standard output for its data and ends with status 0
// (success), 1 (some entry failed, an --include or a --delete matched nothing, or
// an edit failed and left the package as it was) or 2 (a bad command line, or a
// package that cannot be opened).
#ifndef QUILLO_TOOL_LONG_OPTIONS_H_
#define QUILLO_TOOL_LONG_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "commands.h"  // the commands of these runs
#include "name_match.h"

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// What a long-option command line asks for: each option is a row of tool/flags.cpp,
// which names the member it sets.
struct LongOptions {
  enum class Command {
    kNone,
    kExtract,
    kCreate,
    kTest,
    kList,
    kCat,
    kHelp,
    kVersion,
    kEdit,
    kDiff,
    kMount,
    kUnmount
  };
  Command command = Command::kNone;
  bool json = false;                      // --json
  bool logEntries = false;                // -d
  std::vector<std::u16string> includes;   // --include, in the order given
  std::vector<std::u16string> excludes;   // --exclude
  std::vector<std::u16string> filesFrom;  // --files-from
  bool hasTo = false;
  std::u16string to;  // --to
  std::u16string package;
  std::u16string createDir;  // -c DIR
  int32_t level = -1;        // -z N: -1 (zlib's default) or 0..9
  // --sort: the file search takes each folder's items in NTFS's order
  // (SearchOrder::kNtfs), so that the same tree gives the same package on every host.
  bool sort = false;
  std::u16string entryName;  // --cat: the second argument that is not an option
  // --hex-names: the NAME of --cat and the values of --include, --exclude, --delete
  // and the lines of --files-from are the hex of an entry name's stored bytes. They
  // are decoded into entry names as the package's reader would (ParseLongOptions
  // does it) and taken as names, not as patterns (PckNameSelection::IncludeName).
  bool hexNames = false;
  std::vector<std::u16string> includesHex;  // with --hex-names: the values as given
  std::vector<std::u16string> deletesHex;
  bool hasAdd = false;
  std::u16string addDir;                // --add
  std::vector<std::u16string> deletes;  // --delete, in the order given
  bool hasMerge = false;
  std::u16string mergeFrom;  // --merge: the package whose entries are taken as stored
  bool hash = false;         // --hash: the SHA-256 of each entry's data (with --json)
  // --diff OLD NEW: `package` is OLD, `newPackage` NEW.
  std::u16string newPackage;
  bool hasPatch = false;
  std::u16string patch;  // --patch: the package of NEW's added and modified entries
  std::u16string mountDir;              // --mount PKG DIR, --unmount DIR
  bool writable = false;                // --writable
  bool foreground = false;              // --foreground
};

// True when `args` (argument 0 is the program's name) holds an argument that begins
// with "--" where the original's parser reads an option: the value taken by "-c" or
// "-z" is not one, whatever it begins with.
bool HasLongOption(const std::vector<std::u16string>& args);

// Parses a long-option command line. False on a bad one, with what is wrong in
// *error (for example "--frob: unknown option").
bool ParseLongOptions(const std::vector<std::u16string>& args, LongOptions* options,
                      std::u16string* error);

// Runs a command line for which HasLongOption is true and returns the exit status.
int RunLongOptions(const std::vector<std::u16string>& args);

// --- Shared by the commands of long-option runs ---------------------------------

// Opens the package; on failure prints "quillo: <package>: <status message>[: the
// system's reason]" and returns false (the run then ends with kExitUsage).
bool OpenForLongRun(PckArchive* archive, const std::u16string& path);

// The indexes of the entries `selection` takes, in table order.
std::vector<size_t> ChooseEntries(const EntryList& entries, PckNameSelection* selection);

// Names each include that matched no entry on standard error. True when there was one.
bool ReportUnmatchedIncludes(const PckNameSelection& selection);

// What is wrong with an entry whose ReadEntry returned `status` with `size` bytes
// decoded: empty when the entry is whole, else the status message (with the
// library's reason, when it gave one, or how short the data came out).
std::u16string EntryDamage(const PckArchive& archive, const PckEntry& entry, PckStatus status,
                           size_t size);

// "zlib", "plain" or "empty": how an entry is stored, as its record tells.
const char16_t* StorageName(const PckEntry& entry);

// Appends `text` to `out` as a JSON string (quotes included), in valid UTF-8: an
// escaped byte of a name (U+DC80 to U+DCFF, a byte that was no character) and any
// other lone surrogate are written as U+FFFD.
void AppendJsonString(std::string* out, std::u16string_view text);
// Appends the JSON object of an entry as --ls writes it, without its closing brace:
// {"type":"entry","name":...,"size":...,"stored":...,"offset":...,"storage":...
// followed by ,"name_bytes":"<hex>" when the name holds a byte that is no character.
void AppendEntryJson(std::string* out, const PckEntry& entry);

// True when `name` holds an escaped byte (a stored byte that is no character).
bool HasEscapedBytes(std::u16string_view name);
// The stored bytes of an entry name (code page 936, escaped bytes as the bytes they
// stand for, '\' between levels) in lower-case hex, two digits a byte.
std::string NameBytesHex(std::u16string_view name);
// The entry name that the stored bytes written in `hex` give (as the package's
// reader reads them: '/' becomes '\'). False when `hex` is not an even number of
// hex digits, or is empty.
bool NameFromHex(std::u16string_view hex, std::u16string* name);

// Writes JSON text to standard output once `out` has grown large, or always with
// `all`, and empties it. False when standard output lost bytes.
bool FlushJson(std::string* out, bool all);

#endif  // QUILLO_TOOL_LONG_OPTIONS_H_
