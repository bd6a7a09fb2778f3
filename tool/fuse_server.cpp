// fuse_server.cpp - --mount and --unmount on libfuse 3's path-based interface,
// one request at a time.
#define FUSE_USE_VERSION 31
#include "fuse_server.h"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "console.h"
#include "host/host.h"
#include "long_options.h"
#include "mount_view.h"

namespace {

// The attribute name that GetXattr answers, only at the top folder "/", and that UnmountCommand
// reads to find the serving process and its result file.
constexpr const char* kServerAttribute = "user.quillo.server";

// State of one mount: MountCommand builds it on its stack and hands it to fuse_new as private
// data, and the callbacks reach it through State(), so it must live until fuse_destroy.
struct Server {
  PckMountView view;
  // From --writable: it decides the write bits in FillStat, the kernel caching in Init, and
  // whether changes are refused with EROFS.
  bool writable = false;
  // The package's modified time, shown as the access, change and modification time of every entry;
  // 0 when it cannot be read.
  int64_t packageTime = 0;
  std::string attribute;           // what kServerAttribute answers
  std::set<std::string> reported;  // paths whose failure was named on stderr
};

// Valid only inside a callback: private_data is the pointer given to fuse_new and returned by
// Init.
Server& State() { return *static_cast<Server*>(fuse_get_context()->private_data); }

// Maps a view's answer to the negative errno that FUSE callbacks return; kNone gives 0, and
// kDamaged, kIo and any other value leave the switch and give -EIO.
int Errno(MountError error) {
  switch (error) {
    case MountError::kNone:
      return 0;
    case MountError::kNotFound:
      return -ENOENT;
    case MountError::kNotFolder:
      return -ENOTDIR;
    case MountError::kIsFolder:
      return -EISDIR;
    case MountError::kExists:
      return -EEXIST;
    case MountError::kNotEmpty:
      return -ENOTEMPTY;
    case MountError::kReadOnly:
      return -EROFS;
    case MountError::kBadName:
      return -EINVAL;
    case MountError::kNoMemory:
      return -ENOMEM;
    case MountError::kDamaged:
    case MountError::kIo:
      break;
  }
  return -EIO;
}

// The errno of `error`; a damaged entry or a store that cannot be written is named
// on stderr, once per path.
int Answer(const char* path, MountError error) {
  // Only damage and I/O failures are printed; the others are ordinary answers such as ENOENT that
  // the calling program reports itself.
  if (error == MountError::kDamaged || error == MountError::kIo) {
    Server& server = State();
    // insert() gives false for a path already in the set, so a damaged entry read again and again
    // is named once per mount.
    if (server.reported.insert(path).second) {
      const PckFailure& failure = server.view.failure();
      PrintDiagnostic(failure.subject, failure.reason);
    }
  }
  return Errno(error);
}

void FillStat(const MountAttr& attr, struct stat* st) {
  Server& server = State();
  // Zeroing leaves every field not set below (inode, device) at 0; use_ino is off, so libfuse
  // supplies inode numbers.
  std::memset(st, 0, sizeof *st);
  const mode_t write = server.writable ? 0200 : 0;
  // A file shows 0644 on a writable mount and 0444 otherwise; a folder shows 0755 or 0555.
  st->st_mode = attr.folder ? (S_IFDIR | 0555 | write) : (S_IFREG | 0444 | write);
  st->st_nlink = attr.folder ? 2 : 1;
  st->st_size = static_cast<off_t>(attr.size);
  // Counted in 512-byte units and rounded up: a 1000-byte entry gives (1000+511)/512 = 2 blocks,
  // and an empty one gives 0.
  st->st_blocks = static_cast<blkcnt_t>((attr.size + 511) / 512);
  // The requesting user and group, so each caller sees itself as the owner of every entry.
  st->st_uid = fuse_get_context()->uid;
  st->st_gid = fuse_get_context()->gid;
  st->st_atime = st->st_mtime = st->st_ctime = server.packageTime;
}

// Runs once, before any request. Its return value becomes private_data for later calls, so
// returning &server keeps State() on the same Server.
void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  Server& server = State();
  config->use_ino = 0;
  if (!server.writable) {
    // Nothing changes below a read-only mount: what the kernel learnt stays true.
    config->kernel_cache = 1;
    // In seconds: names, attributes and absent names stay valid in the kernel for an hour.
    config->entry_timeout = config->attr_timeout = 3600;
    config->negative_timeout = 3600;
  }
  return &server;
}

// st is filled only on success. Errno is used here rather than Answer, so a failed lookup prints
// nothing.
int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  MountAttr attr;
  const MountError error = State().view.Stat(path, &attr);
  if (error == MountError::kNone) FillStat(attr, st);
  return Errno(error);
}

// The offset is ignored and 0 is passed to fill, so the whole listing is given in one call. When
// fill reports a full buffer, the loop stops and the call still returns 0.
int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags flags) {
  std::vector<std::pair<std::string, MountAttr>> items;
  const MountError error = State().view.List(path, &items);
  if (error != MountError::kNone) return Errno(error);
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // With the attributes of each item, where the kernel takes them, a listing spares
  // it a lookup of each name afterwards.
  const auto plus = static_cast<fuse_fill_dir_flags>(
      (flags & FUSE_READDIR_PLUS) != 0 ? FUSE_FILL_DIR_PLUS : 0);
  for (const auto& [name, attr] : items) {
    struct stat st;
    FillStat(attr, &st);
    if (fill(buffer, name.c_str(), &st, 0, plus) != 0) break;
  }
  return 0;
}

int Open(const char* path, struct fuse_file_info* info) {
  Server& server = State();
  // An fh of 0 marks an open without a view handle; Write, Flush and Release check for it.
  info->fh = 0;
  // A read-only open takes no handle. It only checks that the path exists and is not a folder.
  if ((info->flags & O_ACCMODE) == O_RDONLY) {
    MountAttr attr;
    const MountError error = server.view.Stat(path, &attr);
    if (error == MountError::kNone && attr.folder) return -EISDIR;
    // The kernel keeps cached pages across opens only where the contents cannot change.
    info->keep_cache = server.writable ? 0 : 1;
    return Errno(error);
  }
  // Any other access mode needs a writable mount. O_TRUNC is passed on, and the handle the view
  // gives is stored in fh even when the call fails.
  if (!server.writable) return -EROFS;
  uint64_t handle = 0;
  const MountError error = server.view.Open(path, (info->flags & O_TRUNC) != 0, &handle);
  info->fh = handle;
  return Answer(path, error);
}

// Reads by path, not by handle, so opens with fh 0 work. The byte count returned is what the view
// gave, and FUSE takes it as the amount read.
int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  std::string data;
  const MountError error = State().view.Read(path, static_cast<uint64_t>(offset), size, &data);
  if (error != MountError::kNone) return Answer(path, error);
  std::memcpy(buffer, data.data(), data.size());
  return static_cast<int>(data.size());
}

int Write(const char* path, const char* buffer, size_t size, off_t offset,
          struct fuse_file_info* info) {
  // A write through a read-only open has no handle and is refused with EBADF.
  if (info->fh == 0) return -EBADF;
  const MountError error =
      State().view.Write(info->fh, static_cast<uint64_t>(offset), buffer, size);
  // On success the whole requested size counts as written.
  return error == MountError::kNone ? static_cast<int>(size) : Answer(path, error);
}

// The requested mode is dropped, because permissions are not kept.
int Create(const char* path, mode_t, struct fuse_file_info* info) {
  uint64_t handle = 0;
  const MountError error = State().view.Create(path, &handle);
  info->fh = handle;
  return Answer(path, error);
}

// Registered only on writable mounts; an open without a handle has nothing to flush.
int Flush(const char* path, struct fuse_file_info* info) {
  return info->fh == 0 ? 0 : Answer(path, State().view.Flush(info->fh));
}

int Release(const char* path, struct fuse_file_info* info) {
  return info->fh == 0 ? 0 : Answer(path, State().view.Close(info->fh));
}

// Treated as a flush; the datasync flag is ignored.
int Fsync(const char* path, int, struct fuse_file_info* info) { return Flush(path, info); }

int Truncate(const char* path, off_t size, struct fuse_file_info*) {
  return Answer(path, State().view.Truncate(path, static_cast<uint64_t>(size)));
}

int Unlink(const char* path) { return Answer(path, State().view.Remove(path)); }
int MakeDir(const char* path, mode_t) { return Answer(path, State().view.MakeFolder(path)); }
int RemoveDir(const char* path) { return Answer(path, State().view.RemoveFolder(path)); }

int Rename(const char* from, const char* to, unsigned int flags) {
  // Swapping two entries is not supported. With RENAME_NOREPLACE, an existing target of any kind
  // is refused before the view is asked.
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (flags & RENAME_NOREPLACE) {
    MountAttr attr;
    if (State().view.Stat(to, &attr) == MountError::kNone) return -EEXIST;
  }
  return Answer(from, State().view.Rename(from, to));
}

// Times and permissions are not kept in a package: accepted and dropped on a
// writable mount, so that copying tools do not fail.
int Chmod(const char*, mode_t, struct fuse_file_info*) { return State().writable ? 0 : -EROFS; }
int Chown(const char*, uid_t, gid_t, struct fuse_file_info*) {
  return State().writable ? 0 : -EROFS;
}
int Utimens(const char*, const struct timespec*, struct fuse_file_info*) {
  return State().writable ? 0 : -EROFS;
}

// Reports only block sizes and the longest name; all counts stay 0.
int StatFs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_namemax = 255;
  return 0;
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  const Server& server = State();
  // The only extended attribute is the server attribute of "/"; every other name or path answers
  // ENODATA.
  if (std::strcmp(path, "/") != 0 || std::strcmp(name, kServerAttribute) != 0) return -ENODATA;
  // A size of 0 asks for the length only, as getxattr callers do before allocating; a buffer that
  // is too small gets ERANGE.
  if (size == 0) return static_cast<int>(server.attribute.size());
  if (size < server.attribute.size()) return -ERANGE;
  std::memcpy(value, server.attribute.data(), server.attribute.size());
  return static_cast<int>(server.attribute.size());
}

// std::to_string gives ASCII digits and a '-', so widening each char yields the same text.
std::u16string Decimal(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// Writes the result file whole: "0\n", or "1\n<subject>\n<reason>\n".
void WriteResult(const std::u16string& path, bool ok, const std::u16string& subject,
                 const std::u16string& reason) {
  std::string text =
      ok ? "0\n" : "1\n" + host::Utf16ToUtf8(subject) + "\n" + host::Utf16ToUtf8(reason) + "\n";
  host::Host& host = host::Host::Current();
  std::u16string temp;
  // Writing to a temporary file beside the path and replacing it means that UnmountCommand, which
  // opens the path as soon as it exists, never reads half a result.
  std::unique_ptr<host::File> file = host.CreateTemporaryBeside(path, &temp);
  if (!file) return;
  const bool whole = file->Write(text.data(), text.size()) == text.size() && file->Close() &&
                     host.ReplaceFile(temp, path);
  // After a failed write, close or replace, only the temporary is removed; then no result file
  // appears, and --unmount waits until the process is gone.
  if (!whole) host.RemoveFile(temp);
}

std::u16string TemporaryFolder() {
  std::u16string folder;
  // An unset or empty TMPDIR falls back to /tmp. --unmount takes the path from the attribute, so
  // its own environment does not matter.
  if (!host::EnvironmentValue(u"TMPDIR", &folder) || folder.empty()) folder = u"/tmp";
  return folder;
}

}  // namespace

int MountCommand(const LongOptions& options) {
  const std::u16string& package = options.package;
  const std::u16string& dir = options.mountDir;
  host::Host& host = host::Host::Current();
  std::vector<host::DirItem> items;
  // A DIR that cannot be listed, whether it is missing or not a folder, is a usage error (status
  // 2).
  if (!host.ListDirectory(dir, &items)) {
    PrintDiagnostic(dir, u"not a folder: " + host::LastErrorText());
    return kExitUsage;
  }
  // Only "." and ".." may be present; an empty listing also counts as empty.
  const bool empty = std::all_of(items.begin(), items.end(), [](const host::DirItem& item) {
    return item.name == u"." || item.name == u"..";
  });
  if (!empty) {
    PrintDiagnostic(dir, u"not an empty folder");
    return kExitUsage;
  }
  Server server;
  server.writable = options.writable;
  PckArchive archive;
  if (!OpenForLongRun(&archive, package)) return kExitUsage;
  if (!host::ModifiedTime(package, &server.packageTime)) server.packageTime = 0;

  PckMountView::Settings settings;
  settings.writable = options.writable;
  // For "game.pck", the changes of a writable mount are kept in "game.pck.changes".
  settings.storeFolder = package + u".changes";
  host::FileId storeId;
  // Only its existence is tested, and a read-only mount just warns and goes on.
  if (!options.writable && host.GetFileId(settings.storeFolder, &storeId)) {
    PrintDiagnostic(settings.storeFolder,
                    u"changes of an earlier writable mount are kept here; "
                    u"mount with --writable to write them in");
  }
  std::vector<PckNameProblem> leftOut;
  // Names that the view leaves out are printed after a successful start but do not stop the mount.
  if (!server.view.Start(&archive, settings, &leftOut)) {
    PrintDiagnostic(server.view.failure().subject, server.view.failure().reason);
    return kExitFailed;
  }
  for (const PckNameProblem& problem : leftOut) PrintDiagnostic(problem.path, problem.reason);
  if (options.writable && server.view.HasChanges()) {
    PrintDiagnostic(settings.storeFolder,
                    u"the changes kept here are shown and are written in at --unmount");
  }

  struct fuse_operations operations;
  std::memset(&operations, 0, sizeof operations);
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.readdir = ReadDir;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.create = Create;
  // A read-only mount has nothing to flush: without the call the kernel stops
  // asking at every close.
  if (options.writable) operations.flush = Flush;
  operations.release = Release;
  operations.fsync = Fsync;
  operations.truncate = Truncate;
  operations.unlink = Unlink;
  operations.mkdir = MakeDir;
  operations.rmdir = RemoveDir;
  operations.rename = Rename;
  operations.chmod = Chmod;
  operations.chown = Chown;
  operations.utimens = Utimens;
  operations.statfs = StatFs;
  operations.getxattr = GetXattr;

  // The arguments for fuse_new: a program name, then options. "ro" makes the kernel mount itself
  // read-only.
  std::vector<std::string> words = {"quillo", "-o", "fsname=quillo,subtype=quillo"};
  if (!options.writable) words.insert(words.end(), {"-o", "ro"});
  std::vector<char*> argv;
  // The pointers point into `words`, which outlives fuse_new.
  for (std::string& word : words) argv.push_back(word.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, &server);
  fuse_opt_free_args(&args);
  if (fuse == nullptr) {
    PrintDiagnostic(dir, u"cannot serve the mount (libfuse refused its options)");
    return kExitFailed;
  }
  const std::string nativeDir = host::Utf16ToUtf8(dir);
  if (fuse_mount(fuse, nativeDir.c_str()) != 0) {
    PrintDiagnostic(dir, u"cannot mount (is there a /dev/fuse, and fusermount3?)");
    fuse_destroy(fuse);
    return kExitFailed;
  }
  // The process goes to the background only after mounting, so a mount that fails is still
  // reported to the caller. If going to the background fails, the mount is undone.
  if (!options.foreground && !host::ContinueInBackground()) {
    PrintDiagnostic(dir, u"cannot go on in the background: " + host::LastErrorText());
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return kExitFailed;
  }
  // The process that serves (the one left after going to the background).
  const std::u16string resultPath =
      TemporaryFolder() + u"/quillo-mount-" + Decimal(host::CurrentProcessId()) + u".result";
  // Set after going to the background, so the process id is that of the server. With pid 1234 and
  // no TMPDIR, this is "1234\n/tmp/quillo-mount-1234.result\n", 35 bytes.
  server.attribute =
      std::to_string(host::CurrentProcessId()) + "\n" + host::Utf16ToUtf8(resultPath) + "\n";
  struct fuse_session* session = fuse_get_session(fuse);
  // With libfuse's handlers installed, the SIGTERM from --unmount ends fuse_loop and does not kill
  // the process. If installing them fails, the loop runs anyway.
  const bool handlers = fuse_set_signal_handlers(session) == 0;
  fuse_loop(fuse);
  if (handlers) fuse_remove_signal_handlers(session);
  // Unmounting before the commit means no request can change the view while its changes are
  // written into the package.
  fuse_unmount(fuse);

  int status = kExitSuccess;
  std::u16string subject;
  std::u16string reason;
  if (options.writable) {
    PckEditResult result;
    // On failure the package stays as it was. An empty failure subject falls back to the package
    // path.
    if (IsError(server.view.Commit(package, options.level, &result))) {
      const PckFailure& failure = server.view.failure();
      subject = failure.subject.empty() ? package : failure.subject;
      reason = failure.reason + u"; the package is as it was, the changes are kept in " +
               settings.storeFolder;
      status = kExitFailed;
    }
  }
  fuse_destroy(fuse);
  // A foreground run prints its own failure. The result file is written in every case, even when
  // no --unmount is waiting.
  if (status != kExitSuccess && options.foreground) PrintDiagnostic(subject, reason);
  WriteResult(resultPath, status == kExitSuccess, subject, reason);
  return status;
}

// The server's side of this exchange is the attribute, SIGTERM and the result file.
int UnmountCommand(const LongOptions& options) {
  const std::u16string& dir = options.mountDir;
  std::string attribute;
  if (!host::ReadExtendedAttribute(dir, kServerAttribute, &attribute)) {
    PrintDiagnostic(dir, u"not a folder that quillo serves");
    return kExitUsage;
  }
  const size_t cut = attribute.find('\n');
  int64_t pid = 0;
  // Digits are read up to the newline or the first non-digit: "1234\n/tmp/…" gives 1234. Without a
  // newline, the result path is empty and the folder is refused.
  for (size_t i = 0; i < cut && i < attribute.size(); ++i) {
    if (attribute[i] < '0' || attribute[i] > '9') break;
    pid = pid * 10 + (attribute[i] - '0');
  }
  std::string result = cut == std::string::npos ? std::string() : attribute.substr(cut + 1);
  // One trailing newline is dropped from the result path.
  if (!result.empty() && result.back() == '\n') result.pop_back();
  const std::u16string resultPath = host::Utf8ToUtf16(result);
  host::Host& host = host::Host::Current();
  if (pid <= 0 || resultPath.empty()) {
    PrintDiagnostic(dir, u"not a folder that quillo serves");
    return kExitUsage;
  }
  host.RemoveFile(resultPath);  // one an earlier server of that number left
  if (!host::AskProcessToEnd(pid)) {
    PrintDiagnostic(dir, u"cannot ask the server to end: " + host::LastErrorText());
    return kExitFailed;
  }
  // The server writes its result last; a server that is gone without one ended
  // some other way.
  std::string text;
  // Polls every 10 ms until the result file opens or the process is gone.
  for (;;) {
    std::unique_ptr<host::File> file = host.OpenFile(resultPath, host::OpenMode::kRead);
    if (file) {
      char chunk[4096];
      // A single read of at most 4096 bytes.
      const size_t got = file->Read(chunk, sizeof chunk);
      text.assign(chunk, got);
      break;
    }
    if (!host::ProcessExists(pid)) {
      PrintDiagnostic(dir, u"the server ended without telling how its changes went");
      return kExitFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host.RemoveFile(resultPath);
  // A leading "0\n" means success.
  if (text.rfind("0\n", 0) == 0) return kExitSuccess;
  std::vector<std::string> lines;
  // Splits on '\n': lines[0] is the status, [1] the subject and [2] the reason. A missing reason
  // prints as "failed".
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  PrintDiagnostic(host::Utf8ToUtf16(lines.size() > 1 ? lines[1] : std::string()),
                  host::Utf8ToUtf16(lines.size() > 2 ? lines[2] : std::string("failed")));
  return kExitFailed;
}
