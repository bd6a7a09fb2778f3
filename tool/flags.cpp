// flags.cpp - the rows of the options of runs with long options, and --help's
// usage and option lines drawn from them.
#include "flags.h"

#include <iterator>
#include <vector>

namespace {

using Command = LongOptions::Command;

// A level as -z of a long run takes it: a whole number from -1 to 9, nothing else.
bool ParseLevel(const std::u16string& text, int32_t* level) {
  // Accepts one digit with an optional leading minus. "7" gives 7 and "-1" gives -1, while "10",
  // "+3", "--1" and "" fail the size or digit check. "-0" is taken as 0.
  const bool negative = !text.empty() && text[0] == u'-';
  const std::u16string digits = text.substr(negative ? 1 : 0);
  if (digits.size() != 1 || digits[0] < u'0' || digits[0] > u'9') return false;
  const int32_t value = negative ? -(digits[0] - u'0') : digits[0] - u'0';
  // A minus before any digit above 1 ends here: "-5" gives -5, which is refused.
  if (value < -1) return false;
  *level = value;
  return true;
}

// An option that sets a bool member.
template <bool LongOptions::*member>
bool SetTrue(LongOptions* options, const std::u16string&, std::u16string, std::u16string*) {
  // The shown name and the value are ignored, so giving the option twice is harmless.
  options->*member = true;
  return true;
}

// A repeatable option: each value is appended to a list member.
template <std::vector<std::u16string> LongOptions::*member>
bool Append(LongOptions* options, const std::u16string&, std::u16string value, std::u16string*) {
  (options->*member).push_back(std::move(value));
  // Never fails. Values keep the order in which they were given.
  return true;
}

// An option given at most once: `has` tells whether it was.
template <bool LongOptions::*has, std::u16string LongOptions::*member>
bool SetOnce(LongOptions* options, const std::u16string& shown, std::u16string value,
             std::u16string* error) {
  // A second use is refused with the shown name, as in "--to: given twice", and the member keeps
  // its first value.
  if (options->*has) {
    *error = shown + u": given twice";
    return false;
  }
  options->*has = true;
  options->*member = std::move(value);
  return true;
}

// Unlike SetOnce, there is no check for a second -c.
bool SetCreateDir(LongOptions* options, const std::u16string&, std::u16string value,
                  std::u16string*) {
  options->createDir = std::move(value);  // a later -c replaces the folder
  return true;
}

bool SetLevel(LongOptions* options, const std::u16string& shown, std::u16string value,
              std::u16string* error) {
  // ParseLevel writes the level only on success, so a refused value leaves the previous one. The
  // error reads, for example, "-z 12: give a level from -1 to 9".
  if (ParseLevel(value, &options->level)) return true;
  *error = shown + u" " + value + u": give a level from -1 to 9";
  return false;
}

// The commands on which the three selecting rows below may stand.
constexpr CommandSet kSelecting = kWithExtract | kWithList | kWithTest | kWithDiff;
// One misuse text shared by the --include, --exclude and --files-from rows.
constexpr const char16_t* kSelectionMisuse =
    u"--include, --exclude and --files-from: only with -x, --ls, --test or --diff";

// The order of the rows is the order of the checks against the command (the first
// option that does not go with it is the one named) and of --help's lines.
constexpr Flag kFlags[] = {
    {.name = u"-x",
     .command = Command::kExtract,
     .help = u"extract into PKG.files (or DIR of --to); -d: log.txt, -v: dirs"},
    {.name = u"-c",
     .valueName = u"DIR",
     .command = Command::kCreate,
     .set = SetCreateDir,
     .helpLabel = u"-l / -c / -r",
     .help = u"write the names to a .lst.txt / create PKG from DIR / repack",
     .completion = Completion::kFolder,
     .noValue = u"give the folder"},
    {.name = u"--test",
     .command = Command::kTest,
     .helpLabel = u"--test / --ls / --cat",
     .help = u"check each entry / list sizes, storage / NAME's bytes"},
    {.name = u"--ls", .command = Command::kList},
    {.name = u"--json",
     .with = kWithList | kWithTest | kWithDiff,
     .set = SetTrue<&LongOptions::json>,
     .helpLabel = u"--json / --hash",
     .help = u"JSON Lines (see the manual page) / with each SHA-256"},
    {.name = u"--hash",
     .with = kWithList | kWithTest | kWithDiff,
     .set = SetTrue<&LongOptions::hash>},
    {.name = u"--cat", .command = Command::kCat},
    {.name = u"--diff",
     .command = Command::kDiff,
     .helpLabel = u"--diff / --patch OUT",
     .help = u"A, M, D lines from OLD to NEW / A and M as stored"},
    {.name = u"--patch",
     .valueName = u"OUT",
     .with = kWithDiff,
     .set = SetOnce<&LongOptions::hasPatch, &LongOptions::patch>,
     .completion = Completion::kFile},
    {.name = u"--include",
     .valueName = u"GLOB",
     .with = kSelecting,
     .set = Append<&LongOptions::includes>,
     .repeatable = true,
     .helpLabel = u"--include/--exclude GLOB",
     .help = u"only / not the entries that match (repeatable)",
     .completion = Completion::kPattern,
     .misuse = kSelectionMisuse},
    {.name = u"--exclude",
     .valueName = u"GLOB",
     .with = kSelecting,
     .set = Append<&LongOptions::excludes>,
     .repeatable = true,
     .completion = Completion::kPattern,
     .misuse = kSelectionMisuse},
    {.name = u"--files-from",
     .valueName = u"FILE",
     .with = kSelecting,
     .set = Append<&LongOptions::filesFrom>,
     .repeatable = true,
     .help = u"each line of FILE (UTF-8; - for stdin) is one more --include",
     .completion = Completion::kFile,
     .misuse = kSelectionMisuse},
    {.name = u"--to",
     .valueName = u"DIR",
     .with = kWithExtract,
     .set = SetOnce<&LongOptions::hasTo, &LongOptions::to>,
     .completion = Completion::kFolder},
    {.name = u"-d", .with = kWithExtract, .set = SetTrue<&LongOptions::logEntries>},
    {.name = u"--delete",
     .valueName = u"GLOB",
     .command = Command::kEdit,
     .with = kWithDelete,
     .set = Append<&LongOptions::deletes>,
     .repeatable = true,
     .help = u"drop the entries that match GLOB (repeatable; before --add)",
     .completion = Completion::kPattern},
    {.name = u"--add",
     .valueName = u"DIR",
     .command = Command::kEdit,
     .with = kWithAdd,
     .set = SetOnce<&LongOptions::hasAdd, &LongOptions::addDir>,
     .helpLabel = u"--add DIR / --merge PATCH",
     .help = u"files / entries as stored: replace, or append",
     .completion = Completion::kFolder},
    {.name = u"--merge",
     .valueName = u"PATCH",
     .command = Command::kEdit,
     .with = kWithMerge,
     .set = SetOnce<&LongOptions::hasMerge, &LongOptions::mergeFrom>,
     .completion = Completion::kFile},
    // Shown in the usage lines.
    {.name = u"--mount", .command = Command::kMount},
    {.name = u"--unmount", .command = Command::kUnmount},
    {.name = u"--writable", .with = kWithMount, .set = SetTrue<&LongOptions::writable>},
    {.name = u"--foreground", .with = kWithMount, .set = SetTrue<&LongOptions::foreground>},
    {.name = u"-z",
     .valueName = u"LEVEL",
     .with = kWithCreate | kWithAdd | kWithDelete | kWithMerge | kWithMount,
     .set = SetLevel,
     .helpLabel = u"-z LEVEL / --sort",
     .help = u"level 0-9 (-1: zlib's default) / files in NTFS's order",
     .completion = Completion::kLevel,
     .noValue = u"give the level"},
    {.name = u"--sort", .with = kWithCreate | kWithAdd, .set = SetTrue<&LongOptions::sort>},
    {.name = u"--hex-names",
     .with = kWithExtract | kWithList | kWithTest | kWithCat | kWithDelete | kWithDiff,
     .set = SetTrue<&LongOptions::hexNames>,
     .help = u"NAME, GLOBs, list lines: hex of a name's bytes (name_bytes)",
     .misuse = u"--hex-names: only with --cat, --delete, --include, --exclude or --files-from"},
    // Shown in the usage lines.
    {.name = u"--help", .command = Command::kHelp},
    {.name = u"--version", .command = Command::kVersion},
};

// None of these three is a row of kFlags; in --help they appear only inside other rows' label and
// help text and in the usage forms.
constexpr const char16_t* kOriginalOnly[] = {u"-l", u"-r", u"-v"};

// One form of the usage: the options of the rows that go with `commands` stand
// between `lead` and `operands`. A form that fits whole behind the line before it
// follows it there, after " | ".
struct UsageForm {
  // An empty lead adds no item, since HelpText tests its first character.
  const char16_t* lead;
  CommandSet commands;
  // A null value means the form ends without operands.
  const char16_t* operands;
};

// A form with commands 0 takes no option items, because `flag.with & 0` is always 0. The order of
// the rows decides which forms share a line after " | ".
constexpr UsageForm kUsage[] = {
    {u"-x", kWithExtract, u"PKG"},
    {u"--test|--ls|--diff", kWithTest | kWithList | kWithDiff, u"PKG (--diff: OLD NEW)"},
    {u"", kWithAdd | kWithDelete | kWithMerge, u"PKG"},
    {u"--unmount", kWithUnmount, u"DIR"},
    {u"--cat", kWithCat, u"PKG NAME"},
    {u"--help | --version", 0, nullptr},
    {u"--mount", kWithMount, u"PKG DIR"},
    {u"-l PKG | -c DIR", kWithCreate, u"PKG | -r [-z LEVEL] PKG"},
};

constexpr size_t kWidth = 79;         // usage lines wrap before the 80th column
constexpr size_t kHelpColumn = 21;    // where the text of an option line begins
constexpr size_t kContinuation = 16;  // the indent of a usage line that goes on

}  // namespace

// A view of the static table, valid for the whole run.
std::span<const Flag> Flags() { return kFlags; }

std::span<const char16_t* const> OriginalOnlyOptions() { return kOriginalOnly; }

// For kEdit the bits are the union of those of the parts given: --delete with --add gives kWithAdd
// | kWithDelete, and none of the three gives 0. kHelp, kVersion and any other command fall to 0.
CommandSet CommandBits(Command command, bool add, bool del, bool merge) {
  switch (command) {
    case Command::kExtract:
      return kWithExtract;
    case Command::kCreate:
      return kWithCreate;
    case Command::kList:
      return kWithList;
    case Command::kTest:
      return kWithTest;
    case Command::kCat:
      return kWithCat;
    case Command::kDiff:
      return kWithDiff;
    case Command::kEdit:
      return (add ? CommandSet{kWithAdd} : 0) | (del ? CommandSet{kWithDelete} : 0) |
             (merge ? CommandSet{kWithMerge} : 0);
    case Command::kMount:
      return kWithMount;
    case Command::kUnmount:
      return kWithUnmount;
    default:
      return 0;
  }
}

std::u16string HelpText() {
  std::u16string text;
  std::u16string line = u"usage: quillo";
  for (size_t f = 0; f < std::size(kUsage); ++f) {
    const UsageForm& form = kUsage[f];
    std::vector<std::u16string> items;
    // Each form becomes its lead, then one bracketed item per row whose `with` meets the form's
    // commands, then its operands.
    if (*form.lead) items.emplace_back(form.lead);
    for (const Flag& flag : kFlags) {
      if ((flag.with & form.commands) == 0) continue;
      std::u16string item(u"[");
      item.append(flag.name);
      if (flag.valueName) item.append(u" ").append(flag.valueName);
      // For example "[--include GLOB]..." for a repeatable row and "[-z LEVEL]" for one taken
      // once.
      item.append(flag.repeatable ? u"]..." : u"]");
      items.push_back(std::move(item));
    }
    if (form.operands) items.emplace_back(form.operands);
    // `whole` counts one space before each item: the width the form adds when it follows on the
    // same line.
    size_t whole = 0;
    for (const std::u16string& item : items) whole += 1 + item.size();
    if (f > 0) {
      // The 2 is for " |". A line of 40 columns followed by a form with a whole of 30 makes 72,
      // which fits. Otherwise a new line begins with "quillo" under the first line's "quillo".
      if (line.size() + 2 + whole <= kWidth) {
        line.append(u" |");
      } else {
        text.append(line).append(u"\n");
        line.assign(u"       quillo");
      }
    }
    for (const std::u16string& item : items) {
      // An item that would pass column 79 goes to a new line of 15 spaces; the space appended
      // before it makes it start at column 16.
      if (line.size() + 1 + item.size() > kWidth) {
        text.append(line).append(u"\n");
        line.assign(kContinuation - 1, u' ');
      }
      line.append(u" ").append(item);
    }
  }
  // The last usage line is still pending when the loop ends.
  text.append(line).append(u"\n");
  for (const Flag& flag : kFlags) {
    // Rows without help, such as --ls or --hash, appear only through another row's helpLabel.
    if (!flag.help) continue;
    std::u16string line(u"  ");
    if (flag.helpLabel) {
      line.append(flag.helpLabel);
    } else {
      line.append(flag.name);
      if (flag.valueName) line.append(u" ").append(flag.valueName);
    }
    // Pads the text to column 21: "  -x" (4 columns) gets 17 spaces. A label of 19 or more
    // columns, such as "  --include/--exclude GLOB", gets 2.
    line.append(line.size() + 2 < kHelpColumn ? kHelpColumn - line.size() : 2, u' ');
    text.append(line).append(flag.help).append(u"\n");
  }
  return text;
}
