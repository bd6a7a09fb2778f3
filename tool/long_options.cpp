// long_options.cpp - the parser and dispatch of runs with long options, and what
// their commands share.
#include "long_options.h"

#include <iterator>
#include <span>

#include "console.h"
#include "flags.h"
#include "fuse_server.h"
#include "host/host.h"
#include "names.h"
#include "options.h"

namespace {

using Command = LongOptions::Command;

// Also true for "--" alone and for "--name=value"; a lone "-" or a one-dash option is not long.
bool IsLong(const std::u16string& arg) {
  return arg.size() >= 2 && arg[0] == u'-' && arg[1] == u'-';
}

// Gives the text that the two-command and missing-operand errors name. --add, --delete and --merge
// all set kEdit, so that command names all three; kNone gives an empty string.
const char16_t* CommandName(Command command) {
  switch (command) {
    case Command::kExtract:
      return u"-x";
    case Command::kCreate:
      return u"-c";
    case Command::kTest:
      return u"--test";
    case Command::kList:
      return u"--ls";
    case Command::kCat:
      return u"--cat";
    case Command::kHelp:
      return u"--help";
    case Command::kVersion:
      return u"--version";
    case Command::kEdit:
      return u"--add/--delete/--merge";
    case Command::kDiff:
      return u"--diff";
    case Command::kMount:
      return u"--mount";
    case Command::kUnmount:
      return u"--unmount";
    case Command::kNone:
      break;
  }
  return u"";
}

// "-x", "--ls or --test", "-c, --add or --delete": the commands of `commands`.
std::u16string CommandList(CommandSet commands) {
  // Bit k of `commands` selects kNames[k], so this order is the bit order of a CommandSet. For
  // example, bits 2 and 3 give "--ls or --test".
  static constexpr const char16_t* kNames[] = {u"-x",      u"-c",      u"--ls",     u"--test",
                                               u"--cat",   u"--add",   u"--delete", u"--diff",
                                               u"--merge", u"--mount", u"--unmount"};
  std::vector<const char16_t*> names;
  for (size_t bit = 0; bit < std::size(kNames); ++bit) {
    if (commands & (1u << bit)) names.push_back(kNames[bit]);
  }
  std::u16string list;
  for (size_t k = 0; k < names.size(); ++k) {
    // " or " goes before the last name and ", " before the others. Three names give "-x, -c or
    // --ls", one name gives just itself, and an empty set gives an empty string.
    if (k > 0) list += k + 1 == names.size() ? u" or " : u", ";
    list += names[k];
  }
  return list;
}

// Reads FILE of --files-from ("-": standard input): each line (UTF-8, LF or CR LF, a
// byte-order mark allowed) that is not empty becomes one more include; with
// --hex-names each line is the hex of a name's stored bytes.
bool ReadNameList(const std::u16string& path, bool hexNames, PckNameSelection* selection) {
  // The whole list is read into memory first and only then split into lines.
  std::string bytes;
  if (path == u"-") {
    if (!host::ReadStdinBytes(&bytes)) {
      PrintDiagnostic(u"standard input", host::LastErrorText());
      return false;
    }
  } else {
    auto file = host::Host::Current().OpenFile(path, host::OpenMode::kRead);
    if (!file) {
      PrintDiagnostic(path, host::LastErrorText());
      return false;
    }
    // Reads 64 KiB at a time until Read returns 0.
    char chunk[64 << 10];
    size_t got;
    while ((got = file->Read(chunk, sizeof chunk)) > 0) bytes.append(chunk, got);
    file->Close();
  }
  // A UTF-8 byte-order mark is skipped only at the very start of the list; compare also works on a
  // list shorter than three bytes.
  size_t start = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  size_t line = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    ++line;
    size_t stop = end;
    // Drops a single CR before the LF so CR LF lists work; a CR elsewhere stays in the name.
    if (stop > start && bytes[stop - 1] == '\r') --stop;
    // Empty lines, and lines holding only a CR, include nothing.
    if (stop > start) {
      const std::u16string text =
          host::Utf8ToUtf16(std::string_view(bytes).substr(start, stop - start));
      if (!hexNames) {
        selection->Include(text);
      } else {
        std::u16string name;
        if (!NameFromHex(text, &name)) {
          PrintDiagnostic(
              path == u"-" ? u"standard input" : path,
              Format(u"line %d: not the hex of a name's bytes", {static_cast<int64_t>(line)}));
          return false;
        }
        // Both the decoded name and the hex text as written are passed on.
        selection->IncludeName(name, text);
      }
    }
    // After the last line, `end` is the size, so `start` passes it and the loop ends; a final LF
    // adds no empty line.
    start = end + 1;
  }
  // Called once for each list, after all its lines are included.
  selection->TakeOnlyIncluded();
  return true;
}

// Adds --include values first, then --exclude values, then the lines of each --files-from in the
// order given; a list that cannot be read or decoded stops it with false. With --hex-names,
// includes[k] has already been decoded by DecodeHexNames and includesHex[k] is its hex as given,
// at the same index.
bool BuildSelection(const LongOptions& options, PckNameSelection* selection) {
  for (size_t k = 0; k < options.includes.size(); ++k) {
    if (options.hexNames) {
      selection->IncludeName(options.includes[k], options.includesHex[k]);
    } else {
      selection->Include(options.includes[k]);
    }
  }
  for (const std::u16string& pattern : options.excludes) {
    if (options.hexNames) {
      selection->ExcludeName(pattern);
    } else {
      selection->Exclude(pattern);
    }
  }
  for (const std::u16string& path : options.filesFrom) {
    if (!ReadNameList(path, options.hexNames, selection)) return false;
  }
  return true;
}

// With --hex-names: the values given in hex become the names they stand for.
bool DecodeHexNames(LongOptions* options, std::u16string* error) {
  // Rewrites each value in place. The error names the option and the value as the user wrote it,
  // and the first bad value ends the decoding.
  auto decode = [error](const char16_t* option, std::u16string* value) {
    std::u16string name;
    if (!NameFromHex(*value, &name)) {
      *error = std::u16string(option) + u" " + *value +
               u": with --hex-names, give the hex of the name's bytes (as \"name_bytes\")";
      return false;
    }
    *value = std::move(name);
    return true;
  };
  // The copies are taken before decoding, so includesHex and deletesHex keep the hex text at the
  // same indexes as the decoded values. Excludes keep no such copy.
  options->includesHex = options->includes;
  options->deletesHex = options->deletes;
  for (std::u16string& value : options->includes) {
    if (!decode(u"--include", &value)) return false;
  }
  for (std::u16string& value : options->excludes) {
    if (!decode(u"--exclude", &value)) return false;
  }
  for (std::u16string& value : options->deletes) {
    if (!decode(u"--delete", &value)) return false;
  }
  // Only --cat takes a name from its operands, so only its entryName is decoded here.
  if (options->command == Command::kCat && !decode(u"--cat", &options->entryName)) return false;
  return true;
}

int ExtractSelected(const LongOptions& options, PckNameSelection* selection) {
  PckArchive archive;
  if (!OpenForLongRun(&archive, options.package)) return kExitUsage;
  std::u16string root;
  if (options.hasTo) {
    root = options.to;
    // `to` is never empty here, because ParseLongOptions rejects empty values, so back() is valid.
    // On Windows "out/" is kept as it is, while "out" becomes "out\". Without --to, "game.pck"
    // extracts into "game.pck.files" followed by the separator.
    const bool endsInSeparator =
        root.back() == host::kPathSeparator || (host::kWindowsNames && root.back() == u'/');
    if (!endsInSeparator) root.push_back(host::kPathSeparator);
  } else {
    root = options.package + u".files" + host::kPathSeparator;
  }
  // The shared toolOptions must be set before ExtractAll runs.
  toolOptions.logEntries = options.logEntries ? 1 : 0;
  ExtractChoice choice;
  // ExtractAll asks this predicate about each entry. The unmatched-include report runs only after
  // the whole extraction.
  choice.select = [selection](const PckEntry& entry) {
    return selection->Selects(EntryNameView(entry.name));
  };
  ExtractAll(archive, root, &choice);
  EndProgress();
  const bool unmatched = ReportUnmatchedIncludes(*selection);
  // Status 1 when any entry failed or any include matched nothing, else 0.
  return choice.failures > 0 || unmatched ? kExitFailed : kExitSuccess;
}

}  // namespace

bool HasLongOption(const std::vector<std::u16string>& args) {
  // Argument 0, the program name, is skipped. In "quillo -c --x out" the "--x" is the value of -c,
  // so the result is false.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    if (IsLong(arg)) return true;
    // "-c" and "-z" take the next argument as their value, whatever it is.
    if (IsOption(arg) && arg.size() > 1 && (arg[1] == u'c' || arg[1] == u'z')) ++i;
  }
  return false;
}

bool ParseLongOptions(const std::vector<std::u16string>& args, LongOptions* options,
                      std::u16string* error) {
  const std::span<const Flag> flags = Flags();
  // Records which flag rows appeared, for the check after the loop that each option goes with the
  // command.
  std::vector<bool> given(flags.size(), false);
  // Operands point into `args`, which outlives this call.
  std::vector<const std::u16string*> operands;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  // Two commands are an error unless --help or --version takes their place.
  std::u16string twoCommands;
  // The first command given is kept. Repeating the same command is no conflict, so --add with
  // --delete (both kEdit) passes here. Only the first conflict is recorded, and the error is
  // reported after the loop.
  auto setCommand = [&](Command command) {
    if (options->command != Command::kNone && options->command != command) {
      if (twoCommands.empty()) {
        twoCommands = std::u16string(CommandName(options->command)) + u" and " +
                      CommandName(command) + u": give one command only";
      }
      return;
    }
    options->command = command;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    // After "--", every argument is an operand, even one that begins with '-'.
    if (optionsEnded || !IsOption(arg)) {
      operands.push_back(&arg);
      continue;
    }
    if (arg == u"--") {
      optionsEnded = true;
      continue;
    }
    size_t row = flags.size();
    std::u16string shown;
    std::u16string value;
    if (!IsLong(arg)) {
      // The original's options: the letter is the second character.
      const char16_t letter = arg.size() > 1 ? arg[1] : 0;
      for (size_t k = 0; k < flags.size() && row == flags.size(); ++k) {
        if (!IsLong(flags[k].name) && flags[k].name[1] == letter) row = k;
      }
      if (row == flags.size()) {
        *error = arg + u": not an option of runs with long options (only -x, -d, -c and -z are)";
        return false;
      }
      shown = arg;
      // The next argument is taken as the value even if it begins with '-', so "-c -dir" gives the
      // folder "-dir".
      if (flags[row].valueName) {
        // As on the original's command lines, the next argument is the value,
        // whatever it begins with.
        if (i + 1 >= args.size()) {
          *error = arg + u": " + flags[row].noValue;
          return false;
        }
        value = args[++i];
      }
    } else {
      // "--to=out" splits into "--to" and "out". Without '=', `shown` is the whole argument, since
      // substr with npos takes the rest.
      const size_t equals = arg.find(u'=');
      shown = arg.substr(0, equals);
      for (size_t k = 0; k < flags.size() && row == flags.size(); ++k) {
        if (shown == flags[k].name) row = k;
      }
      if (row == flags.size()) {
        *error = shown + u": unknown option";
        return false;
      }
      const bool takesValue = flags[row].valueName != nullptr;
      if (equals != std::u16string::npos) {
        if (!takesValue) {
          *error = shown + u": takes no value";
          return false;
        }
        value = arg.substr(equals + 1);
      } else if (takesValue) {
        if (i + 1 >= args.size()) {
          *error = shown + u": needs a value";
          return false;
        }
        value = args[++i];
      }
      // "--to=" and an empty next argument are both rejected here, in both forms.
      if (takesValue && value.empty()) {
        *error = shown + u": the value is empty";
        return false;
      }
    }
    const Flag& flag = flags[row];
    // Marked before the row's setter runs. The setter gets the value by move and may fail with its
    // own error.
    given[row] = true;
    if (flag.command == Command::kHelp) {
      help = true;
    } else if (flag.command == Command::kVersion) {
      version = true;
    } else if (flag.command != Command::kNone) {
      setCommand(flag.command);
    }
    if (flag.set && !flag.set(options, shown, std::move(value), error)) return false;
  }
  // --help and --version answer whatever else the line asks.
  if (help || version) {
    options->command = help ? Command::kHelp : Command::kVersion;
    return true;
  }
  if (!twoCommands.empty()) {
    *error = twoCommands;
    return false;
  }
  const Command command = options->command;
  if (command == Command::kNone) {
    *error =
        u"no command: give -x, -c, --test, --ls, --cat, --diff, --add, --delete, --merge, --mount "
        u"or --unmount";
    return false;
  }
  const std::u16string commandName = CommandName(command);
  // --cat, --diff and --mount take two operands; each of the others takes one, the folder for
  // --unmount.
  const size_t wanted =
      command == Command::kCat || command == Command::kDiff || command == Command::kMount ? 2 : 1;
  if (operands.size() < wanted) {
    *error = commandName + (command == Command::kCat     ? u": give the package and the entry name"
                            : command == Command::kDiff  ? u": give the old and the new package"
                            : command == Command::kMount ? u": give the package and the folder"
                            : command == Command::kUnmount ? u": give the folder"
                                                           : u": give the package");
    return false;
  }
  if (operands.size() > wanted) {
    *error = *operands[wanted] + u": one argument too many";
    return false;
  }
  options->package = *operands[0];
  if (command == Command::kCat) options->entryName = *operands[1];
  if (command == Command::kDiff) options->newPackage = *operands[1];
  if (command == Command::kMount) options->mountDir = *operands[1];
  // The single operand of --unmount is the folder, so no package is left set.
  if (command == Command::kUnmount) {
    options->mountDir = *operands[0];
    options->package.clear();
  }
  // Each option given goes with the command: the first one, in the order of the
  // rows, that does not is named.
  const CommandSet run =
      CommandBits(command, options->hasAdd, !options->deletes.empty(), options->hasMerge);
  for (size_t k = 0; k < flags.size(); ++k) {
    const Flag& flag = flags[k];
    if (!given[k] || flag.command != Command::kNone || (flag.with & run) != 0) continue;
    *error = flag.misuse ? std::u16string(flag.misuse)
                         : std::u16string(flag.name) + u": only with " + CommandList(flag.with);
    return false;
  }
  // Both options set kEdit, so setCommand cannot catch this pair.
  if (options->hasAdd && options->hasMerge) {
    *error = u"--add and --merge: give one of them";
    return false;
  }
  if (options->hash && !options->json) {
    *error = u"--hash: only with --json";
    return false;
  }
  // Hex decoding comes after all usage checks, so those errors are reported first.
  if (options->hexNames) return DecodeHexNames(options, error);
  return true;
}

int RunLongOptions(const std::vector<std::u16string>& args) {
  // Called before parsing, so it also precedes the usage messages.
  BeginDataRun();
  LongOptions options;
  std::u16string error;
  if (!ParseLongOptions(args, &options, &error)) {
    PrintDiagnostic(u"", error);
    PrintDiagnostic(u"", u"see 'quillo --help' for the options");
    return kExitUsage;
  }
  int status = kExitSuccess;
  PckNameSelection selection;
  switch (options.command) {
    case Command::kHelp:
      status = HelpCommand();
      break;
    case Command::kVersion:
      status = VersionCommand();
      break;
    case Command::kCat:
      status = CatCommand(options);
      break;
    case Command::kCreate:
      status = LongCreateCommand(options);
      break;
    case Command::kEdit:
      status = EditCommand(options);
      break;
    case Command::kDiff:
      // --diff, -x, --test and --ls are the commands that use the selection. A --files-from list
      // that cannot be read ends the run with status 2.
      if (!BuildSelection(options, &selection)) return kExitUsage;
      status = DiffCommand(options, &selection);
      break;
    case Command::kMount:
      status = MountCommand(options);
      break;
    case Command::kUnmount:
      status = UnmountCommand(options);
      break;
    case Command::kExtract:
    case Command::kTest:
    case Command::kList:
      if (!BuildSelection(options, &selection)) return kExitUsage;
      if (options.command == Command::kExtract) {
        status = ExtractSelected(options, &selection);
      } else if (options.command == Command::kTest) {
        status = TestCommand(options, &selection);
      } else {
        status = LsCommand(options, &selection);
      }
      break;
    case Command::kNone:
      break;
  }
  EndProgress();
  if (!host::FinishStdout()) {
    ReportStdoutFailure();
    // A run that changed a package did what it was asked: only its summary line is
    // lost, and the status still tells whether the package holds the change. For
    // the others, what standard output should have carried was the result.
    const bool changedPackage =
        options.command == Command::kCreate || options.command == Command::kEdit;
    // Example: a --diff that returned 0 or 1 becomes 2, and an --ls that returned 0 becomes 1. A
    // -c or edit run, and any run that already failed, keep their status.
    if (options.command == Command::kDiff) {
      // 0 and 1 tell same from different: a listing that was lost is neither.
      status = kExitUsage;
    } else if (status == kExitSuccess && !changedPackage) {
      status = kExitFailed;
    }
  }
  return status;
}

bool OpenForLongRun(PckArchive* archive, const std::u16string& path) {
  const PckStatus status = archive->Open(path);
  if (!IsError(status)) return true;
  std::u16string reason(StatusText(status));
  const PckFailure& failure = archive->failure();
  // The library's reason is appended only when it adds something, so the message never repeats the
  // status text.
  if (!failure.reason.empty() && failure.reason != reason) reason += u": " + failure.reason;
  PrintDiagnostic(path, reason);
  return false;
}

std::vector<size_t> ChooseEntries(const EntryList& entries, PckNameSelection* selection) {
  std::vector<size_t> chosen;
  // Reserves space for all entries; indexes are pushed in table order.
  chosen.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (selection->Selects(EntryNameView(entries[i].name))) chosen.push_back(i);
  }
  return chosen;
}

// Prints every unmatched include, one line each, not just the first.
bool ReportUnmatchedIncludes(const PckNameSelection& selection) {
  const std::vector<std::u16string> unmatched = selection.UnmatchedIncludes();
  for (const std::u16string& pattern : unmatched) {
    PrintDiagnostic(u"--include " + pattern, u"matches no entry");
  }
  return !unmatched.empty();
}

std::u16string EntryDamage(const PckArchive& archive, const PckEntry& entry, PckStatus status,
                           size_t size) {
  // A failed read reports its status, with the library's detail when it differs. Otherwise,
  // dataSize 100 with size 60 gives "<zlib error text>: the data ends after 60 of 100 bytes", and
  // size 100 or more gives an empty string.
  if (IsError(status)) {
    std::u16string reason(StatusText(status));
    const std::u16string& detail = archive.failure().reason;
    if (!detail.empty() && detail != reason) reason += u": " + detail;
    return reason;
  }
  if (size >= entry.dataSize) return {};
  // The stream ended before dataSize bytes: what -x writes is padded with zeros.
  return Format(u"%s: the data ends after %d of %d bytes",
                {StatusText(PckStatus::kZlibError), static_cast<int64_t>(size),
                 static_cast<int64_t>(entry.dataSize)});
}

const char16_t* StorageName(const PckEntry& entry) {
  // Only a record with both sizes 0 is "empty". dataSize 0 with storedSize 8 is "zlib", and equal
  // nonzero sizes are "plain".
  if (entry.dataSize == 0 && entry.storedSize == 0) return u"empty";
  if (entry.storedSize == entry.dataSize) return u"plain";
  return u"zlib";
}

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Whether text[i] is an escaped byte: U+DC80 to U+DCFF, not the second half of a
// surrogate pair.
bool IsEscapedByteAt(std::u16string_view text, size_t i) {
  // A unit in the escaped range that follows a high surrogate is the second half of a real pair,
  // not a byte.
  return text[i] >= host::kFirstEscapedByte && text[i] <= host::kLastEscapedByte &&
         !(i > 0 && IsHighSurrogate(text[i - 1]));
}

int HexDigit(char16_t c) {
  // Accepts both cases and returns -1 for anything else, which NameFromHex treats as failure.
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

bool HasEscapedBytes(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsEscapedByteAt(name, i)) return true;
  }
  return false;
}

std::string NameBytesHex(std::u16string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string bytes;
  // A name read from a package always has its form: its escaped bytes are the
  // bytes that did not read as characters where they stand.
  (void)host::Utf16ToCp936(name, &bytes);
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Taken as unsigned char, so b >> 4 stays within 0..15.
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

bool NameFromHex(std::u16string_view hex, std::u16string* name) {
  // "" and "4" fail here; "zz" passes this check but fails at HexDigit.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    // "4a" gives 4 * 16 + 10 = 74.
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  *name = host::Cp936ToUtf16(bytes);
  // A '/' byte (hex 2f) becomes '\', as the package's reader reads it.
  for (char16_t& c : *name) {
    if (c == u'/') c = u'\\';
  }
  return true;
}

void AppendJsonString(std::string* out, std::u16string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t at = 0;
  while (at < text.size()) {
    // Runs without characters to escape go through the UTF-8 converter whole.
    size_t end = at;
    // A run stops at a control character, a quote, a backslash, DEL or an escaped byte; each of
    // those is handled one unit at a time below.
    while (end < text.size() && text[end] >= 0x20 && text[end] != u'"' && text[end] != u'\\' &&
           text[end] != 0x7F && !IsEscapedByteAt(text, end))
      ++end;
    if (end > at) {
      *out += host::Utf16ToUtf8(text.substr(at, end - at));
      at = end;
      continue;
    }
    const bool escapedByte = IsEscapedByteAt(text, at);
    // Advances one UTF-16 unit past the character that stopped the run.
    const char16_t c = text[at++];
    if (escapedByte) {
      *out += "\xEF\xBF\xBD";  // U+FFFD: JSON text is UTF-8, and the byte is no character
    } else if (c == u'"' || c == u'\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else {
      *out += "\\u00";
      out->push_back(kHex[(c >> 4) & 0xF]);
      out->push_back(kHex[c & 0xF]);
    }
  }
  out->push_back('"');
}

void AppendEntryJson(std::string* out, const PckEntry& entry) {
  *out += "{\"type\":\"entry\",\"name\":";
  // The object is left open so callers can add fields such as "sha256" before writing "}\n".
  AppendJsonString(out, EntryNameView(entry.name));
  *out += ",\"size\":" + std::to_string(entry.dataSize);
  *out += ",\"stored\":" + std::to_string(entry.storedSize);
  *out += ",\"offset\":" + std::to_string(entry.offset);
  *out += ",\"storage\":\"";
  *out += host::Utf16ToUtf8(StorageName(entry));
  out->push_back('"');
  const std::u16string_view name = EntryNameView(entry.name);
  // "name_bytes" appears only when the name holds an escaped byte.
  if (HasEscapedBytes(name)) {
    *out += ",\"name_bytes\":\"";
    *out += NameBytesHex(name);
    out->push_back('"');
  }
}

bool FlushJson(std::string* out, bool all) {
  // Below 256 KiB, without `all`, nothing is written and the result is true. A failed write still
  // empties the buffer, so those bytes are dropped.
  if (!all && out->size() < (256u << 10)) return true;
  const bool written = host::WriteStdoutBytes(out->data(), out->size());
  out->clear();
  return written;
}
