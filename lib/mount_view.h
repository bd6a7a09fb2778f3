// mount_view.h - a package seen as a tree of folders and files, as a server of a
// mounted folder shows it, and the changes made to that tree kept until they are
// written into the package.
//
// Paths are UTF-8, '/' between levels, "/" the top (as a file system server gets
// them). An entry name "a\b.txt" is the path "/a/b.txt"; the folders are those the
// names imply. What cannot be shown is left out (Start names each): a name with a
// byte that is no character, a name with an empty, "." or ".." level (it would
// leave the folder, or name none), a level longer than 255 bytes, and a file whose
// path is also a folder's (the folder is shown). Of two entries of one name the
// later is shown, as extraction leaves it.
//
// Reading: a file's size is its entry's dataSize; a stream that ends early reads as
// zeros after its end, as extraction writes it. An entry stored plain is read
// straight from the package, a part at a time; any other is decoded whole once and
// kept in a cache of the entries decoded last, bounded by Settings::cacheBytes (the
// entry being read is kept even when it alone is larger), so that reads of a large
// entry a piece at a time decode it once.
//
// Changes (a writable view): every change is in the pending-changes folder
// (Settings::storeFolder) before the call that makes it returns, so that a process
// that dies loses nothing a caller was told was done:
//   STORE/files/PATH   the whole new content of every file created or changed, and
//                      every folder made (or kept: the folder of a file removed)
//   STORE/deleted      the entries removed or moved away: one line each, the hex of
//                      the UTF-8 of the entry name
//   STORE/work/        files being written, renamed into files/ when whole
// Each file is written whole beside and renamed into place. A file open for writing
// is held in memory (Open/Write/Truncate) and written to the folder whole when it is
// flushed (Flush: the close of every handle) and when its last handle is let go.
// A view started on a folder that holds changes shows them: so the changes a killed
// server kept are the next writable view's, and its Commit writes them in.
//
// Commit puts the changes into the package through PckArchive::Edit, the one atomic
// rewrite: untouched entries' stored bytes are copied, each file of files/ becomes
// the entry of its name (in the place of the entry it replaces, else appended), the
// names of deleted/ that no file takes are dropped. After it succeeds the folder is
// removed; after a failure it is kept as it was.
//
// One thread at a time; the view reads through the PckArchive given to Start, which
// must stay open and untouched by others while the view lives. Prints nothing.
#ifndef QUILLO_MOUNT_VIEW_H_
#define QUILLO_MOUNT_VIEW_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive.h"

// Why a call of the view failed, as a file system would say it.
enum class MountError {
  kNone,
  kNotFound,   // no such file or folder (or a level on the way is a file)
  kNotFolder,  // a folder was wanted
  kIsFolder,   // a file was wanted
  kExists,     // something is at the path already
  kNotEmpty,   // a folder that still holds something
  kReadOnly,   // a change asked of a read-only view
  kDamaged,    // the entry cannot be read from the package (failure() says why)
  kBadName,    // a name the package cannot hold
  kIo,         // the pending-changes folder could not be written (failure() says why)
  kNoMemory,
};

struct MountAttr {
  bool folder = false;
  uint64_t size = 0;
};

class PckMountView {
 public:
  struct Settings {
    bool writable = false;
    // Writable only: the pending-changes folder (made when missing).
    std::u16string storeFolder;
    uint64_t cacheBytes = uint64_t{64} << 20;
  };

  PckMountView() = default;
  PckMountView(const PckMountView&) = delete;
  PckMountView& operator=(const PckMountView&) = delete;

  // Builds the tree of `archive` (open), and of the changes the store folder holds.
  // Each entry left out goes to *leftOut: its name and why. False when the store
  // folder cannot be made or read (failure() says why).
  bool Start(PckArchive* archive, const Settings& settings, std::vector<PckNameProblem>* leftOut);

  MountError Stat(std::string_view path, MountAttr* attr);
  // The items of a folder, names only, in no promised order.
  MountError List(std::string_view path, std::vector<std::pair<std::string, MountAttr>>* items);
  // Up to `size` bytes from `offset` into `out` (fewer at the file's end).
  MountError Read(std::string_view path, uint64_t offset, size_t size, std::string* out);

  // --- Changes (kReadOnly on a read-only view) ---
  // A file made new and empty at `path` (kExists when something is there), opened:
  // *handle for Write, Flush, Close.
  MountError Create(std::string_view path, uint64_t* handle);
  // Opens the file at `path` for writing; `truncate`: its content is dropped first.
  MountError Open(std::string_view path, bool truncate, uint64_t* handle);
  MountError Write(uint64_t handle, uint64_t offset, const char* data, size_t size);
  // Sets the length of the file at `path` (cut, or zeros added), kept at once.
  MountError Truncate(std::string_view path, uint64_t size);
  // Keeps what the handle's file holds now, whole, in the store folder.
  MountError Flush(uint64_t handle);
  // Flush, then lets the handle go.
  MountError Close(uint64_t handle);
  MountError Remove(std::string_view path);
  MountError MakeFolder(std::string_view path);
  MountError RemoveFolder(std::string_view path);
  // Moves a file or folder; what is at `to` is replaced (a file by a file, an empty
  // folder by a folder), as rename(2) does.
  MountError Rename(std::string_view from, std::string_view to);

  // True when the store folder holds changes not yet in the package.
  bool HasChanges() const { return changed_; }
  // Writes the changes into the package at `packagePath` at `level` (see above).
  // Returns what Edit returns (kSuccess when there was nothing to write), with
  // failure() filled after a failure.
  PckStatus Commit(const std::u16string& packagePath, int32_t level, PckEditResult* result);

  // What the last call that failed with kDamaged, kIo or a Commit failed on.
  const PckFailure& failure() const { return failure_; }
  // Bytes of decoded entries the cache holds now.
  uint64_t CachedBytes() const { return cachedBytes_; }

 private:
  static constexpr uint32_t kNoNode = UINT32_MAX;
  struct Node {
    std::string name;
    uint32_t parent = kNoNode;
    bool folder = false;
    bool alive = true;
    bool inStore = false;  // a file whose content is in the store folder
    int64_t entry = -1;    // the package entry at this path, when there is one
    uint64_t size = 0;     // a file's size
    std::map<std::string, uint32_t, std::less<>> children;
  };
  struct Working {
    std::string data;
    int handles = 0;
    bool dirty = false;
  };

  uint32_t Find(std::string_view path) const;
  // The folder that holds `path` and the last level's name; kNoNode when the
  // folder is missing (*error says why).
  uint32_t FindParent(std::string_view path, std::string* name, MountError* error) const;
  uint32_t AddNode(uint32_t parent, const std::string& name, bool folder);
  void Unlink(uint32_t node);
  std::string PathOf(uint32_t node) const;
  std::u16string StorePath(const std::string& path) const;
  std::u16string EntryNameOf(const std::string& path) const;
  MountError CheckName(uint32_t parent, const std::string& name) const;
  MountError Fail(MountError error, std::u16string subject, std::u16string reason);

  // The whole content of a file (an entry decoded, or the store's file).
  MountError LoadWhole(uint32_t node, std::string* data);
  MountError DecodedEntry(size_t entry, std::shared_ptr<const ByteBuffer>* data);
  // True for an entry stored plain: its data is read straight from the package.
  bool ReadsPlain(const PckEntry& entry, size_t index);
  MountError WriteWhole(const std::u16string& tempBeside, const std::u16string& target,
                        const std::string& data);
  MountError SaveWhole(uint32_t node, const std::string& data);
  MountError MakeStoreFolders(const std::string& path);
  MountError KeepDeleted();
  // A node leaves its path: its entry, if any, is deleted.
  void Forget(uint32_t node);
  bool LoadStore(std::vector<PckNameProblem>* leftOut);
  void LoadStoreFolder(const std::u16string& folder, uint32_t node);

  PckArchive* archive_ = nullptr;
  Settings settings_;
  EntryList entries_;
  std::vector<Node> nodes_;
  std::vector<int8_t> plain_;         // per entry: 0 not yet known, 1 plain, -1 not
  std::vector<std::string> deleted_;  // entry names (UTF-8), in the order deleted
  bool changed_ = false;
  std::map<uint32_t, Working> working_;
  std::unordered_map<uint64_t, uint32_t> handles_;
  uint64_t nextHandle_ = 1;
  uint64_t workCounter_ = 0;
  // The cache of decoded entries, the last used first, and where each entry is in
  // it. Each counts its bytes and kCacheItemCost towards Settings::cacheBytes.
  using CacheList = std::list<std::pair<size_t, std::shared_ptr<const ByteBuffer>>>;
  static constexpr uint64_t kCacheItemCost = 128;
  CacheList cache_;
  std::unordered_map<size_t, CacheList::iterator> cacheIndex_;
  uint64_t cachedBytes_ = 0;
  PckFailure failure_;
};

#endif  // QUILLO_MOUNT_VIEW_H_
