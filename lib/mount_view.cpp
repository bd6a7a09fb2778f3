// mount_view.cpp - PckMountView: the tree of a package, its cache of decoded
// entries and the store of pending changes.
#include "mount_view.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "host/host.h"
#include "names.h"

namespace {

// Longest single path level, in bytes, that ShowableLevel lets through; a longer level makes an
// entry be left out at Start and a new name be refused by CheckName.
constexpr size_t kLongestLevel = 255;  // bytes of one level of a path

// True only for a lone low surrogate in U+DC80..U+DCFF; one that directly follows a high surrogate
// (U+D800..U+DBFF) is half of a pair and is not counted. For example, u"a\xDC80" at i=1 gives
// true, and u"\xD83D\xDC80" at i=1 gives false. Start leaves out entry names holding such a unit,
// and CheckName refuses new names that hold one.
bool IsEscapedByte(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (c < 0xDC80 || c > 0xDCFF) return false;
  return i == 0 || text[i - 1] < 0xD800 || text[i - 1] > 0xDBFF;
}

// Refuses an empty level, "." and ".." (so a name cannot climb out of its folder), and levels over
// kLongestLevel bytes.
bool ShowableLevel(std::string_view level) {
  return !level.empty() && level != "." && level != ".." && level.size() <= kLongestLevel;
}

// The levels of "/a/b" ("a", "b"); "/" has none.
std::vector<std::string_view> Levels(std::string_view path) {
  // Empty levels are skipped, so "//a//b/" also gives "a", "b". The views point into `path`, which
  // must outlive the vector.
  std::vector<std::string_view> levels;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) levels.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return levels;
}

// Names as the package compares them: '/' equal to '\', ASCII letters without case.
std::string Folded(std::string_view name) {
  // Only the ASCII A-Z are lowered; bytes of multibyte UTF-8 pass unchanged, so "Ä" and "ä" stay
  // different.
  std::string folded(name);
  for (char& c : folded) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Two lowercase digits per byte, high nibble first: "A\n" becomes "410a". FromHex reads only this
// lowercase form, so the pair round-trips any bytes, newlines included.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Fails on an odd length or any character outside 0-9 and a-f (uppercase included). On failure
// `bytes` may hold a partial result. Empty input gives empty bytes and true.
bool FromHex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// A stream's first two bytes, as zlib checks them before anything else: bytes that
// fail it are plain whatever follows.
bool LooksLikeZlib(const uint8_t header[2]) {
  // The low nibble must be 8 (deflate) and the high nibble at most 7, and the two bytes read
  // big-endian must be a multiple of 31. For example, 0x78 0x9C gives 0x789C = 30876 = 31 * 996,
  // so it passes.
  return (header[0] & 0x0F) == 8 && (header[0] >> 4) <= 7 &&
         ((header[0] << 8) | header[1]) % 31 == 0;
}

// Reads in 64 KiB chunks (held on the stack) until a read returns less than a full chunk. It
// returns false only when the file cannot be opened; the data appended up to the short read is
// what the caller gets.
bool ReadWholeFile(const std::u16string& path, std::string* data) {
  std::unique_ptr<host::File> file = host::Host::Current().OpenFile(path, host::OpenMode::kRead);
  if (!file) return false;
  data->clear();
  char chunk[1 << 16];
  for (;;) {
    const size_t got = file->Read(chunk, sizeof chunk);
    data->append(chunk, got);
    if (got < sizeof chunk) break;
  }
  return true;
}

// A listing's own "." and "..".
bool IsDots(const std::u16string& name) { return name == u"." || name == u".."; }

// Removes depth-first and keeps going past failures. It returns false when the folder cannot be
// listed or when any file, subfolder or the folder itself was not removed.
bool RemoveTree(const std::u16string& folder) {
  host::Host& host = host::Host::Current();
  std::vector<host::DirItem> items;
  if (!host.ListDirectory(folder, &items)) return false;
  bool whole = true;
  for (const host::DirItem& item : items) {
    if (IsDots(item.name)) continue;
    const std::u16string path = folder + host::kPathSeparator + item.name;
    // The removal comes before `&& whole`, so an earlier failure does not short-circuit and skip
    // the removal of the later items.
    whole = (item.isDirectory ? RemoveTree(path) : host.RemoveFile(path)) && whole;
  }
  // The folder itself is still tried after a failed child; it cannot go while that child remains.
  return host::RemoveEmptyFolder(folder) && whole;
}

}  // namespace

// Keeps the subject and reason in failure_ for the caller to read, and returns `error` so call
// sites can write `return Fail(...)`.
MountError PckMountView::Fail(MountError error, std::u16string subject, std::u16string reason) {
  failure_ = PckFailure{std::move(subject), std::move(reason)};
  return error;
}

// A node's index is its position in nodes_. Nodes are never erased (Unlink only marks them dead),
// so indices held in children, handles_ and working_ stay valid. push_back may reallocate the
// vector, so a Node& taken before a call here must not be used after it.
uint32_t PckMountView::AddNode(uint32_t parent, const std::string& name, bool folder) {
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  Node node;
  node.name = name;
  node.parent = parent;
  node.folder = folder;
  nodes_.push_back(std::move(node));
  if (parent != kNoNode) nodes_[parent].children.emplace(name, index);
  return index;
}

// Detaches the node from its parent's children and marks it dead. Its slot stays in nodes_, and
// SaveWhole checks `alive` so that a handle still open on it writes nothing.
void PckMountView::Unlink(uint32_t node) {
  Node& n = nodes_[node];
  if (n.parent != kNoNode) nodes_[n.parent].children.erase(n.name);
  n.alive = false;
}

// Walks from the root (node 0) one level at a time: "/" and "" give 0, and "/a/b" looks up "a"
// among the root's children, then "b" among a's. A file met before the last level, or a missing
// level, gives kNoNode, as does a tree that Start has not built.
uint32_t PckMountView::Find(std::string_view path) const {
  if (nodes_.empty()) return kNoNode;
  uint32_t node = 0;
  for (std::string_view level : Levels(path)) {
    const Node& n = nodes_[node];
    if (!n.folder) return kNoNode;
    const auto it = n.children.find(level);
    if (it == n.children.end()) return kNoNode;
    node = it->second;
  }
  return node;
}

// Splits at the last '/': "/a/b" gives name "b" and parent Find("/a"), while "/b" or "b" gives the
// root as parent. "/" has no levels and is reported as kExists. A parent that is a file gives
// kNotFolder.
uint32_t PckMountView::FindParent(std::string_view path, std::string* name,
                                  MountError* error) const {
  std::vector<std::string_view> levels = Levels(path);
  if (levels.empty()) {
    *error = MountError::kExists;  // the top
    return kNoNode;
  }
  *name = std::string(levels.back());
  const size_t cut = path.rfind('/');
  const uint32_t parent = Find(path.substr(0, cut == std::string_view::npos ? 0 : cut));
  if (parent == kNoNode) {
    *error = MountError::kNotFound;
    return kNoNode;
  }
  if (!nodes_[parent].folder) {
    *error = MountError::kNotFolder;
    return kNoNode;
  }
  return parent;
}

// Climbs parent links up to the root, collecting names, then joins them from the top down: a node
// "b" under "a" gives "/a/b". The root gives "/".
std::string PckMountView::PathOf(uint32_t node) const {
  std::vector<const std::string*> names;
  for (uint32_t n = node; n != 0 && n != kNoNode; n = nodes_[n].parent) {
    names.push_back(&nodes_[n].name);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path.append("/").append(**it);
  return path.empty() ? "/" : path;
}

// Maps a view path into the store's "files" folder, turning each '/' into the host separator:
// "/a/b" becomes storeFolder + sep + "files" + sep + "a" + sep + "b". "/" maps to the "files"
// folder itself.
std::u16string PckMountView::StorePath(const std::string& path) const {
  std::u16string result = settings_.storeFolder + host::kPathSeparator + u"files";
  if (path == "/") return result;
  for (char16_t c : host::Utf8ToUtf16(path)) result.push_back(c == u'/' ? host::kPathSeparator : c);
  return result;
}

// The package form of a view path: the leading '/' is dropped and the levels are joined with '\',
// so "/a/b" becomes u"a\\b". The path must start with '/'.
std::u16string PckMountView::EntryNameOf(const std::string& path) const {
  std::u16string name = host::Utf8ToUtf16(std::string_view(path).substr(1));
  std::replace(name.begin(), name.end(), u'/', u'\\');
  return name;
}

// Besides ShowableLevel, it refuses '\' (the package's level separator), lone escape units, and
// full entry names of kPckNameUnits units or more, names not convertible to CP936, or names over
// kPckNameBytes bytes once converted. A sibling of exactly the same name is skipped in the fold
// check; Create and MakeFolder refuse it before calling here, and Rename replaces it.
MountError PckMountView::CheckName(uint32_t parent, const std::string& name) const {
  if (!ShowableLevel(name) || name.find('\\') != std::string::npos) return MountError::kBadName;
  const std::string parentPath = PathOf(parent);
  const std::u16string entryName = EntryNameOf((parentPath == "/" ? "" : parentPath) + "/" + name);
  std::string cp936;
  for (size_t i = 0; i < entryName.size(); ++i) {
    if (IsEscapedByte(entryName, i)) return MountError::kBadName;
  }
  if (entryName.size() >= kPckNameUnits || !host::Utf16ToCp936(entryName, &cp936) ||
      cp936.size() > kPckNameBytes) {
    return MountError::kBadName;
  }
  // Two names the package takes for one: the second is refused, as a package would.
  const std::string folded = Folded(name);
  for (const auto& [other, node] : nodes_[parent].children) {
    if (other != name && Folded(other) == folded) return MountError::kExists;
  }
  return MountError::kNone;
}

// Builds the tree from the archive's entries in their order, on a fresh root (node 0), and must
// run before any other call. The reserve adds an eighth for folders plus the root, as a guess
// only. plain_ starts at 0 for every entry, meaning not yet looked at. Names that cannot be shown
// go to `leftOut` instead of the tree.
bool PckMountView::Start(PckArchive* archive, const Settings& settings,
                         std::vector<PckNameProblem>* leftOut) {
  archive_ = archive;
  settings_ = settings;
  nodes_.clear();
  AddNode(kNoNode, std::string(), true);
  const EntryList& entries = archive->entries();
  nodes_.reserve(entries.size() + entries.size() / 8 + 1);
  plain_.assign(entries.size(), 0);
  for (size_t e = 0; e < entries.size(); ++e) {
    const std::u16string_view name = EntryNameView(entries[e].name);
    const auto leave = [&](const char16_t* reason) {
      leftOut->push_back(PckNameProblem{std::u16string(name), reason});
    };
    bool showable = true;
    // Stops at the first lone escape unit.
    for (size_t i = 0; i < name.size() && showable; ++i) showable = !IsEscapedByte(name, i);
    if (!showable) {
      leave(u"left out: a byte that is no character");
      continue;
    }
    // Package names separate levels with '\'; the view uses '/' and UTF-8.
    std::u16string slashed(name);
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    const std::string path = host::Utf16ToUtf8(slashed);
    // Unlike Levels, this split keeps empty levels, so "a\\\\b" or "a\\" yields an empty level
    // that ShowableLevel then refuses.
    std::vector<std::string_view> levels;
    size_t start = 0;
    for (;;) {
      const size_t end = path.find('/', start);
      levels.push_back(std::string_view(path).substr(
          start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    bool fits = true;
    for (std::string_view level : levels) fits = fits && ShowableLevel(level);
    if (!fits) {
      leave(u"left out: a name that leaves the folder or has an empty level");
      continue;
    }
    uint32_t node = 0;
    // Every level but the last must be a folder; missing ones are created on the way.
    for (size_t k = 0; k + 1 < levels.size(); ++k) {
      auto it = nodes_[node].children.find(levels[k]);
      if (it == nodes_[node].children.end()) {
        node = AddNode(node, std::string(levels[k]), true);
        continue;
      }
      node = it->second;
      // The entry recorded for this file is reported as left out before the node turns into a
      // folder. Its entry link and size are cleared so reads never reach it.
      if (!nodes_[node].folder) {
        // A file and a folder of one name: the folder is shown.
        Node& n = nodes_[node];
        // n.entry is still the dropped file's index here; it is cleared just below.
        leftOut->push_back(PckNameProblem{std::u16string(EntryNameView(entries[n.entry].name)),
                                          u"left out: also the name of a folder"});
        n.folder = true;
        n.entry = -1;
        n.size = 0;
      }
    }
    // The last level is the file itself. If a folder already has that name, the entry is left out
    // and the folder stays.
    const std::string last(levels.back());
    auto it = nodes_[node].children.find(last);
    uint32_t file;
    if (it == nodes_[node].children.end()) {
      file = AddNode(node, last, false);
    } else if (nodes_[it->second].folder) {
      leave(u"left out: also the name of a folder");
      continue;
    } else {
      // A repeated name keeps the node, and the later entry's index overwrites the earlier one.
      file = it->second;  // the later of two entries of one name
    }
    // The size shown is dataSize, the entry's decoded size, not its stored size.
    nodes_[file].entry = static_cast<int64_t>(e);
    nodes_[file].size = entries[e].dataSize;
  }
  // A read-only view never touches the store folder.
  if (!settings_.writable) return true;
  return LoadStore(leftOut);
}

// Creates the store, "files" and "work" folders. It empties "work", replays the "deleted" list,
// then lays the "files" tree over the package tree. Deletions are replayed first so that a file
// saved again after its entry was deleted comes back through LoadStoreFolder.
bool PckMountView::LoadStore(std::vector<PckNameProblem>*) {
  host::Host& host = host::Host::Current();
  const std::u16string& store = settings_.storeFolder;
  const std::u16string files = store + host::kPathSeparator + u"files";
  const std::u16string work = store + host::kPathSeparator + u"work";
  for (const std::u16string* folder : {&store, &files, &work}) {
    // An existing folder is fine: either the error says it exists, or something can be found
    // there.
    if (!host.MakeDirectory(*folder) && !host::LastErrorMeansExists()) {
      host::FileId id;
      if (!host.GetFileId(*folder, &id)) {
        Fail(MountError::kIo, *folder, host::LastErrorText());
        return false;
      }
    }
  }
  // What a killed run was writing is not a change: it was never closed.
  std::vector<host::DirItem> items;
  if (host.ListDirectory(work, &items)) {
    for (const host::DirItem& item : items) {
      if (!IsDots(item.name)) host.RemoveFile(work + host::kPathSeparator + item.name);
    }
  }
  std::string text;
  const std::u16string deletedPath = store + host::kPathSeparator + u"deleted";
  if (ReadWholeFile(deletedPath, &text)) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string name;
      // Empty lines and lines that are not lowercase hex are skipped. Names are kept in package
      // form (with '\') and turned into view paths for the lookup.
      if (FromHex(std::string_view(text).substr(start, end - start), &name) && !name.empty()) {
        deleted_.push_back(name);
        std::string path = "/" + name;
        std::replace(path.begin(), path.end(), '\\', '/');
        const uint32_t node = Find(path);
        // Only a file still backed by a package entry is unlinked; a folder that now holds the
        // name stays.
        if (node != kNoNode && !nodes_[node].folder && nodes_[node].entry >= 0) Unlink(node);
      }
      start = end + 1;
    }
    // Any deletion read back counts as a pending change for Commit.
    changed_ = !deleted_.empty();
  }
  LoadStoreFolder(files, 0);
  return true;
}

// Every item found marks a change. Store folders recurse, and a new one is added to the tree when
// missing. A store file takes over the tree's file of that name (inStore wins over its entry in
// Read and LoadWhole), but where the tree has a folder of that name the file is passed over. A
// store folder where the tree has a file is not walked.
void PckMountView::LoadStoreFolder(const std::u16string& folder, uint32_t node) {
  host::Host& host = host::Host::Current();
  std::vector<host::DirItem> items;
  if (!host.ListDirectory(folder, &items)) return;
  for (const host::DirItem& item : items) {
    if (IsDots(item.name)) continue;
    const std::string name = host::Utf16ToUtf8(item.name);
    const std::u16string path = folder + host::kPathSeparator + item.name;
    auto it = nodes_[node].children.find(name);
    uint32_t child = it == nodes_[node].children.end() ? kNoNode : it->second;
    changed_ = true;
    if (item.isDirectory) {
      if (child == kNoNode) child = AddNode(node, name, true);
      if (nodes_[child].folder) LoadStoreFolder(path, child);
      continue;
    }
    if (child == kNoNode) child = AddNode(node, name, false);
    if (nodes_[child].folder) continue;  // a folder of the package's is there
    std::unique_ptr<host::File> file = host.OpenFile(path, host::OpenMode::kRead);
    int64_t size = 0;
    host::FileId id;
    // Describe sets the size when it succeeds; otherwise the size is the end position. A file that
    // cannot be opened still counts as in the store, with size 0.
    if (file && !file->Describe(&size, &id)) {
      size = file->SeekToEnd() ? std::max<int64_t>(file->Tell(), 0) : 0;
    }
    nodes_[child].inStore = true;
    nodes_[child].size = static_cast<uint64_t>(size);
  }
}

// A file open for writing shows the size of its unsaved working copy, so writes show up before
// they are flushed. Folders show 0.
MountError PckMountView::Stat(std::string_view path, MountAttr* attr) {
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  const Node& n = nodes_[node];
  attr->folder = n.folder;
  const auto working = working_.find(node);
  attr->size = n.folder ? 0 : working != working_.end() ? working->second.data.size() : n.size;
  return MountError::kNone;
}

// Items come in the children container's order, sized as in Stat.
MountError PckMountView::List(std::string_view path,
                              std::vector<std::pair<std::string, MountAttr>>* items) {
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  if (!nodes_[node].folder) return MountError::kNotFolder;
  items->clear();
  items->reserve(nodes_[node].children.size());
  for (const auto& [name, child] : nodes_[node].children) {
    MountAttr attr;
    attr.folder = nodes_[child].folder;
    const auto working = working_.find(child);
    attr.size = working != working_.end() ? working->second.data.size() : nodes_[child].size;
    items->emplace_back(name, attr);
  }
  return MountError::kNone;
}

// plain_ caches the answer per entry: 0 means not yet looked at, 1 means plain and -1 means
// decode. An entry is read raw only when its stored and data sizes are equal, it has at least 2
// bytes, and its first two bytes fail the zlib header check. A failed header read is cached as not
// plain, so the error surfaces through the decoder instead.
bool PckMountView::ReadsPlain(const PckEntry& entry, size_t index) {
  if (plain_[index] != 0) return plain_[index] > 0;
  bool plain = false;
  if (entry.storedSize == entry.dataSize && entry.dataSize >= 2) {
    uint8_t header[2];
    plain = !IsError(archive_->ReadStoredPart(entry, 0, header, 2)) && !LooksLikeZlib(header);
  }
  plain_[index] = plain ? 1 : -1;
  return plain;
}

// A least-recently-used cache: cache_ runs from most recent at the front, and cacheIndex_ maps
// each entry to its list position. A hit is spliced to the front, which keeps every iterator
// valid. Each item costs its size plus kCacheItemCost.
MountError PckMountView::DecodedEntry(size_t entry, std::shared_ptr<const ByteBuffer>* data) {
  const auto found = cacheIndex_.find(entry);
  if (found != cacheIndex_.end()) {
    cache_.splice(cache_.begin(), cache_, found->second);
    *data = cache_.front().second;
    return MountError::kNone;
  }
  try {
    auto buffer = std::make_shared<ByteBuffer>();
    const PckStatus status = archive_->ReadEntry(archive_->entries()[entry], buffer.get());
    if (IsError(status)) {
      failure_ = archive_->failure();
      return MountError::kDamaged;
    }
    cachedBytes_ += buffer->size() + kCacheItemCost;
    cache_.emplace_front(entry, buffer);
    cacheIndex_[entry] = cache_.begin();
    // Evicts from the back until the total fits settings_.cacheBytes, but never the item just
    // added: an entry larger than the whole budget stays as the only item. A caller still holding
    // an evicted buffer keeps it alive through the shared_ptr.
    while (cache_.size() > 1 && cachedBytes_ > settings_.cacheBytes) {
      cachedBytes_ -= cache_.back().second->size() + kCacheItemCost;
      cacheIndex_.erase(cache_.back().first);
      cache_.pop_back();
    }
    *data = std::move(buffer);
    return MountError::kNone;
  } catch (const std::bad_alloc&) {
    return Fail(MountError::kNoMemory,
                std::u16string(EntryNameView(archive_->entries()[entry].name)),
                u"not enough memory");
  }
}

// Sources are tried in order: the open working copy, the store file, the package bytes read raw,
// then the decoded entry. An offset at or past the end gives empty data and kNone.
MountError PckMountView::Read(std::string_view path, uint64_t offset, size_t size,
                              std::string* out) {
  out->clear();
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  const Node& n = nodes_[node];
  if (n.folder) return MountError::kIsFolder;
  const auto working = working_.find(node);
  if (working != working_.end()) {
    const std::string& data = working->second.data;
    if (offset < data.size())
      out->assign(data, offset, std::min<uint64_t>(size, data.size() - offset));
    return MountError::kNone;
  }
  if (offset >= n.size) return MountError::kNone;
  // With a recorded size of 100, an offset of 90 and a request of 50, wanted is 10.
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, n.size - offset));
  if (n.inStore) {
    std::unique_ptr<host::File> file =
        host::Host::Current().OpenFile(StorePath(PathOf(node)), host::OpenMode::kRead);
    if (!file || !file->Seek(static_cast<int64_t>(offset))) {
      return Fail(MountError::kIo, StorePath(PathOf(node)), host::LastErrorText());
    }
    out->resize(wanted);
    // A short read shrinks the result to what was actually read.
    out->resize(file->Read(out->data(), wanted));
    return MountError::kNone;
  }
  const size_t index = static_cast<size_t>(n.entry);
  const PckEntry& entry = archive_->entries()[index];
  // A plain entry is read straight from its stored bytes, with no decoding and no cache.
  if (ReadsPlain(entry, index)) {
    out->resize(wanted);
    if (IsError(archive_->ReadStoredPart(entry, static_cast<uint32_t>(offset),
                                         reinterpret_cast<uint8_t*>(out->data()),
                                         static_cast<uint32_t>(wanted)))) {
      failure_ = archive_->failure();
      out->clear();
      return MountError::kDamaged;
    }
    return MountError::kNone;
  }
  std::shared_ptr<const ByteBuffer> data;
  const MountError error = DecodedEntry(index, &data);
  if (error != MountError::kNone) return error;
  // A stream that ends early reads as zeros after its end, as extraction writes it.
  out->assign(wanted, '\0');
  if (offset < data->size()) {
    const size_t have = static_cast<size_t>(std::min<uint64_t>(wanted, data->size() - offset));
    std::memcpy(out->data(), data->data() + offset, have);
  }
  return MountError::kNone;
}

// Same order of sources as Read. A store file is read whole whatever its recorded size; otherwise
// the whole recorded size is read.
MountError PckMountView::LoadWhole(uint32_t node, std::string* data) {
  const Node& n = nodes_[node];
  const auto working = working_.find(node);
  if (working != working_.end()) {
    *data = working->second.data;
    return MountError::kNone;
  }
  if (n.inStore) {
    if (!ReadWholeFile(StorePath(PathOf(node)), data)) {
      return Fail(MountError::kIo, StorePath(PathOf(node)), host::LastErrorText());
    }
    return MountError::kNone;
  }
  return Read(PathOf(node), 0, static_cast<size_t>(n.size), data);
}

// Creates each prefix in the store in turn: "/a/b" makes files/a, then files/a/b. An empty path or
// "/" makes nothing, and folders that already exist are accepted.
MountError PckMountView::MakeStoreFolders(const std::string& path) {
  host::Host& host = host::Host::Current();
  std::string prefix;
  for (std::string_view level : Levels(path)) {
    prefix.append("/").append(level);
    const std::u16string folder = StorePath(prefix);
    if (!host.MakeDirectory(folder) && !host::LastErrorMeansExists()) {
      return Fail(MountError::kIo, folder, host::LastErrorText());
    }
  }
  return MountError::kNone;
}

// Writes `data` to a temporary file beside `tempBeside`, on stable storage, and
// renames it over `target` (on the same volume): the target is the old or the new
// bytes, never a cut file.
MountError PckMountView::WriteWhole(const std::u16string& tempBeside, const std::u16string& target,
                                    const std::string& data) {
  host::Host& host = host::Host::Current();
  std::u16string temp;
  std::unique_ptr<host::File> file = host.CreateTemporaryBeside(tempBeside, &temp);
  if (!file) return Fail(MountError::kIo, target, host::LastErrorText());
  // Each step runs only if the one before succeeded; Sync comes before the rename so the new bytes
  // are on disk before they replace the target.
  const bool whole = file->Write(data.data(), data.size()) == data.size() && file->Sync() &&
                     file->Close() && host.ReplaceFile(temp, target);
  if (!whole) {
    // The error text is taken before the cleanup calls, which could change it. The file is closed
    // before its removal is tried.
    const std::u16string reason = host::LastErrorText();
    file.reset();
    host.RemoveFile(temp);
    return Fail(MountError::kIo, target, reason);
  }
  return MountError::kNone;
}

// Silently does nothing for a node removed while a handle was still open on it. Otherwise it
// writes the whole content to the node's store path, creating the parent folders. The node keeps
// any package entry link; inStore now takes precedence in reads.
MountError PckMountView::SaveWhole(uint32_t node, const std::string& data) {
  if (!nodes_[node].alive) return MountError::kNone;
  const std::string path = PathOf(node);
  const size_t cut = path.rfind('/');
  MountError error = MakeStoreFolders(path.substr(0, cut));
  if (error != MountError::kNone) return error;
  // The temporary file is made in "work", never among the kept files, so that a
  // killed server leaves nothing there that reads as a change.
  error = WriteWhole(
      settings_.storeFolder + host::kPathSeparator + u"work" + host::kPathSeparator + u"file",
      StorePath(path), data);
  if (error != MountError::kNone) return error;
  nodes_[node].inStore = true;
  nodes_[node].size = data.size();
  changed_ = true;
  return MountError::kNone;
}

// Rewrites the whole list, one hex name per line, so no byte of a name can break a line. Passing
// the list's own path as `tempBeside` puts the temporary file in the store folder.
MountError PckMountView::KeepDeleted() {
  std::string text;
  for (const std::string& name : deleted_) text.append(Hex(name)).append("\n");
  const std::u16string path = settings_.storeFolder + host::kPathSeparator + u"deleted";
  const MountError error = WriteWhole(path, path, text);
  if (error != MountError::kNone) return error;
  changed_ = true;
  return MountError::kNone;
}

// Does nothing for a node without a package entry. Otherwise it unlinks the entry and adds its
// package name to deleted_ once. The list on disk is written only by KeepDeleted, which callers
// run afterwards.
void PckMountView::Forget(uint32_t node) {
  Node& n = nodes_[node];
  if (n.entry < 0) return;
  const std::string name =
      host::Utf16ToUtf8(EntryNameView(archive_->entries()[static_cast<size_t>(n.entry)].name));
  n.entry = -1;
  if (std::find(deleted_.begin(), deleted_.end(), name) == deleted_.end()) deleted_.push_back(name);
}

// The empty file is written to the store right away, so it exists even if nothing is ever written
// to it. If that save fails, the node is unlinked again. The new working copy is default-built,
// empty and not dirty, with this one handle.
MountError PckMountView::Create(std::string_view path, uint64_t* handle) {
  if (!settings_.writable) return MountError::kReadOnly;
  std::string name;
  MountError error = MountError::kNone;
  const uint32_t parent = FindParent(path, &name, &error);
  if (parent == kNoNode) return error;
  if (nodes_[parent].children.count(name)) return MountError::kExists;
  if ((error = CheckName(parent, name)) != MountError::kNone) return error;
  const uint32_t node = AddNode(parent, name, false);
  if ((error = SaveWhole(node, std::string())) != MountError::kNone) {
    Unlink(node);
    return error;
  }
  working_[node].handles = 1;
  *handle = nextHandle_++;
  handles_[*handle] = node;
  return MountError::kNone;
}

// All handles on one file share a single working copy. The first open loads the whole content,
// unless truncating. A truncating open marks the copy dirty so the emptied content is saved on
// flush or close. The new copy starts with no handles; the count is raised below for this handle.
MountError PckMountView::Open(std::string_view path, bool truncate, uint64_t* handle) {
  if (!settings_.writable) return MountError::kReadOnly;
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  if (nodes_[node].folder) return MountError::kIsFolder;
  auto it = working_.find(node);
  if (it == working_.end()) {
    std::string data;
    if (!truncate) {
      const MountError error = LoadWhole(node, &data);
      if (error != MountError::kNone) return error;
    }
    it = working_.emplace(node, Working{std::move(data), 0, truncate}).first;
  } else if (truncate) {
    it->second.data.clear();
    it->second.dirty = true;
  }
  ++it->second.handles;
  *handle = nextHandle_++;
  handles_[*handle] = node;
  return MountError::kNone;
}

MountError PckMountView::Write(uint64_t handle, uint64_t offset, const char* data, size_t size) {
  const auto h = handles_.find(handle);
  if (h == handles_.end()) return MountError::kNotFound;
  // A package holds no entry of 4 GiB or more.
  if (offset + size > UINT32_MAX) return MountError::kNoMemory;
  Working& working = working_[h->second];
  try {
    if (working.data.size() < offset + size) working.data.resize(offset + size);
  } catch (const std::bad_alloc&) {
    return MountError::kNoMemory;
  }
  std::memcpy(working.data.data() + offset, data, size);
  working.dirty = true;
  return MountError::kNone;
}

// Saves at once rather than waiting for a close. An open working copy is resized in place so its
// handles see the new length, and it is marked clean because it is saved here. Growing the file
// fills with zeros.
MountError PckMountView::Truncate(std::string_view path, uint64_t size) {
  if (!settings_.writable) return MountError::kReadOnly;
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  if (nodes_[node].folder) return MountError::kIsFolder;
  if (size > UINT32_MAX) return MountError::kNoMemory;
  const auto working = working_.find(node);
  if (working != working_.end()) {
    working->second.data.resize(size);
    working->second.dirty = false;
    return SaveWhole(node, working->second.data);
  }
  std::string data;
  const MountError error = LoadWhole(node, &data);
  if (error != MountError::kNone) return error;
  data.resize(size);
  return SaveWhole(node, data);
}

// A failed save leaves the copy dirty, so a later Flush, Close or Commit tries again.
MountError PckMountView::Flush(uint64_t handle) {
  const auto h = handles_.find(handle);
  if (h == handles_.end()) return MountError::kNotFound;
  Working& working = working_[h->second];
  if (!working.dirty) return MountError::kNone;
  const MountError error = SaveWhole(h->second, working.data);
  if (error == MountError::kNone) working.dirty = false;
  return error;
}

// Even when the flush fails, the handle is released and its error returned. The working copy goes
// with the last handle.
MountError PckMountView::Close(uint64_t handle) {
  const MountError error = Flush(handle);
  const auto h = handles_.find(handle);
  if (h == handles_.end()) return error;
  const uint32_t node = h->second;
  handles_.erase(h);
  auto it = working_.find(node);
  if (it != working_.end() && --it->second.handles <= 0) working_.erase(it);
  return error;
}

// The parent's store folders are made first so the folder survives a restart: rebuilt from the
// package alone, a folder whose last entry was deleted would vanish, but LoadStoreFolder brings
// the store folder back. The deleted list is rewritten only when a package entry was dropped.
MountError PckMountView::Remove(std::string_view path) {
  if (!settings_.writable) return MountError::kReadOnly;
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  if (nodes_[node].folder) return MountError::kIsFolder;
  // The folder stays, as it would on a disk, even when the entry was its last.
  const std::string where = PathOf(node);
  MountError error = MakeStoreFolders(where.substr(0, where.rfind('/')));
  if (error != MountError::kNone) return error;
  if (nodes_[node].inStore && !host::Host::Current().RemoveFile(StorePath(where))) {
    return Fail(MountError::kIo, StorePath(where), host::LastErrorText());
  }
  nodes_[node].inStore = false;
  const bool hadEntry = nodes_[node].entry >= 0;
  Forget(node);
  Unlink(node);
  changed_ = true;
  return hadEntry ? KeepDeleted() : MountError::kNone;
}

// The store folder is made before the node is added, so a failed create leaves the tree unchanged
// and a restart finds the folder again.
MountError PckMountView::MakeFolder(std::string_view path) {
  if (!settings_.writable) return MountError::kReadOnly;
  std::string name;
  MountError error = MountError::kNone;
  const uint32_t parent = FindParent(path, &name, &error);
  if (parent == kNoNode) return error;
  if (nodes_[parent].children.count(name)) return MountError::kExists;
  if ((error = CheckName(parent, name)) != MountError::kNone) return error;
  const std::string parentPath = PathOf(parent);
  if ((error = MakeStoreFolders((parentPath == "/" ? "" : parentPath) + "/" + name)) !=
      MountError::kNone) {
    return error;
  }
  AddNode(parent, name, true);
  changed_ = true;
  return MountError::kNone;
}

// The root cannot be removed and the folder must be empty. Failing to remove the store folder is
// an error only if it still exists; a folder that only ever came from the package has nothing
// there to remove.
MountError PckMountView::RemoveFolder(std::string_view path) {
  if (!settings_.writable) return MountError::kReadOnly;
  const uint32_t node = Find(path);
  if (node == kNoNode) return MountError::kNotFound;
  if (node == 0) return MountError::kBadName;
  if (!nodes_[node].folder) return MountError::kNotFolder;
  if (!nodes_[node].children.empty()) return MountError::kNotEmpty;
  const std::string where = PathOf(node);
  const MountError error = MakeStoreFolders(where.substr(0, where.rfind('/')));
  if (error != MountError::kNone) return error;
  const std::u16string folder = StorePath(where);
  if (!RemoveTree(folder)) {
    host::FileId id;
    if (host::Host::Current().GetFileId(folder, &id)) {
      return Fail(MountError::kIo, folder, host::LastErrorText());
    }
  }
  Unlink(node);
  changed_ = true;
  return MountError::kNone;
}

// Climbing from the target's parent to the root refuses a move into the source's own subtree. An
// existing target of the same kind is removed first (a folder only if empty); a target of the
// other kind is refused; renaming a node onto itself does nothing.
MountError PckMountView::Rename(std::string_view from, std::string_view to) {
  if (!settings_.writable) return MountError::kReadOnly;
  const uint32_t source = Find(from);
  if (source == kNoNode) return MountError::kNotFound;
  if (source == 0) return MountError::kBadName;
  std::string name;
  MountError error = MountError::kNone;
  const uint32_t parent = FindParent(to, &name, &error);
  if (parent == kNoNode) return error;
  for (uint32_t n = parent; n != kNoNode; n = nodes_[n].parent) {
    if (n == source) return MountError::kBadName;  // into itself
  }
  if ((error = CheckName(parent, name)) != MountError::kNone) return error;
  const auto existing = nodes_[parent].children.find(name);
  if (existing != nodes_[parent].children.end()) {
    const uint32_t target = existing->second;
    if (target == source) return MountError::kNone;
    if (nodes_[target].folder != nodes_[source].folder) {
      return nodes_[target].folder ? MountError::kIsFolder : MountError::kNotFolder;
    }
    const std::string targetPath = PathOf(target);
    error = nodes_[target].folder ? RemoveFolder(targetPath) : Remove(targetPath);
    if (error != MountError::kNone) return error;
  }
  const std::string oldPath = PathOf(source);
  const std::string parentPath = PathOf(parent);
  const std::string newPath = (parentPath == "/" ? "" : parentPath) + "/" + name;
  if ((error = MakeStoreFolders(parentPath)) != MountError::kNone) return error;
  // The folder left keeps standing, as on a disk.
  if ((error = MakeStoreFolders(oldPath.substr(0, oldPath.rfind('/')))) != MountError::kNone) {
    return error;
  }
  host::Host& host = host::Host::Current();
  // What lies in the store moves with the node; entries of the package are written
  // to the store at their new place (then their old names are deleted).
  std::vector<uint32_t> moved;
  // Store content moves with one host rename, and a store folder carries all its store files with
  // it. A folder with nothing in the store is created at the new place so it survives a restart.
  const bool inStore = nodes_[source].folder || nodes_[source].inStore;
  if (inStore) {
    host::FileId id;
    const std::u16string oldStore = StorePath(oldPath);
    if (host.GetFileId(oldStore, &id)) {
      if (!host.RenameFile(oldStore, StorePath(newPath))) {
        return Fail(MountError::kIo, oldStore, host::LastErrorText());
      }
    } else if (nodes_[source].folder && !host.MakeDirectory(StorePath(newPath))) {
      return Fail(MountError::kIo, StorePath(newPath), host::LastErrorText());
    }
  }
  std::vector<std::pair<uint32_t, std::string>> contents;
  // The source's package content is loaded before the tree changes, so a failed load returns with
  // the tree untouched.
  if (!nodes_[source].inStore && !nodes_[source].folder) {
    std::string data;
    if ((error = LoadWhole(source, &data)) != MountError::kNone) return error;
    contents.emplace_back(source, std::move(data));
  }
  Node& node = nodes_[source];
  nodes_[node.parent].children.erase(node.name);
  node.name = name;
  node.parent = parent;
  nodes_[parent].children.emplace(name, source);
  std::vector<uint32_t> stack{source};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    moved.push_back(n);
    // Collects the source and every node beneath it, depth-first.
    for (const auto& [childName, child] : nodes_[n].children) stack.push_back(child);
  }
  for (uint32_t n : moved) {
    if (nodes_[n].folder || nodes_[n].inStore || n == source) continue;
    std::string data;
    // The tree is already relinked here, so LoadWhole finds each node at its new path.
    if ((error = LoadWhole(n, &data)) != MountError::kNone) return error;
    contents.emplace_back(n, std::move(data));
  }
  // Package-backed files are written to the store at their new paths. Then each moved node's entry
  // name is added to deleted_, so the package drops the old names.
  for (auto& [n, data] : contents) {
    if ((error = SaveWhole(n, data)) != MountError::kNone) return error;
  }
  bool deleted = false;
  for (uint32_t n : moved) {
    deleted = deleted || nodes_[n].entry >= 0;
    Forget(n);
  }
  changed_ = true;
  return deleted ? KeepDeleted() : MountError::kNone;
}

PckStatus PckMountView::Commit(const std::u16string& packagePath, int32_t level,
                               PckEditResult* result) {
  failure_ = PckFailure{};
  // A read-only or unchanged view commits nothing. Dirty working copies are saved first; one whose
  // save fails stays dirty and is left out of this commit.
  if (!settings_.writable || !changed_) return PckStatus::kSuccess;
  for (auto& [node, working] : working_) {
    if (working.dirty && SaveWhole(node, working.data) == MountError::kNone) working.dirty = false;
  }
  PckChanges changes;
  // The "files" folder with a trailing separator; every collected path lies beneath it.
  changes.baseDirectory = StorePath("/") + host::kPathSeparator;
  std::set<std::string> stored;  // folded names of the files
  std::vector<uint32_t> stack{0};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    // Each folder's items in name order, the first at the end of the stack.
    for (auto it = nodes_[n].children.rbegin(); it != nodes_[n].children.rend(); ++it) {
      const Node& child = nodes_[it->second];
      if (child.folder) {
        stack.push_back(it->second);
      } else if (child.inStore) {
        const std::string path = PathOf(it->second);
        changes.files.push_back(StorePath(path));
        // Drops the leading '/' and folds with '/' turned into '\', which matches the folded form
        // of a deleted package name: "/Data/A.txt" becomes "data\\a.txt".
        stored.insert(Folded(path.substr(1)));
      }
    }
  }
  // The order of the files: folders first-to-last as a listing shows them.
  std::sort(changes.files.begin(), changes.files.end());
  // Names that are gone from the package meanwhile (another writer) are passed over.
  std::set<std::string> present;
  {
    PckArchive current;
    // The open's status is ignored: if the package cannot be opened, `present` holds only the
    // names the open reported, and deletions of names it lacks are not passed on.
    const PckStatus status = current.Open(packagePath, [&present](const PckEntry& entry) {
      present.insert(host::Utf16ToUtf8(EntryNameView(entry.name)));
    });
    (void)status;
  }
  for (const std::string& name : deleted_) {
    // A deleted name is passed on only when no stored file takes its place (compared folded) and
    // the package still holds it under that exact name.
    if (stored.count(Folded(name)) == 0 && present.count(name) != 0) {
      changes.deletedNames.push_back(host::Utf8ToUtf16(name));
    }
  }
  PckStatus status = PckStatus::kSuccess;
  // With neither files nor deletions left, Edit is skipped and the store is still cleared.
  if (!changes.files.empty() || !changes.deletedNames.empty()) {
    PckArchive editor;
    status = editor.Edit(packagePath, changes, level, nullptr, result);
    if (IsError(status)) {
      failure_ = editor.failure();
      return status;
    }
  }
  // After a successful commit the whole store goes, pending deletions included, and the view
  // counts as unchanged; the result of the removal is not checked.
  RemoveTree(settings_.storeFolder);
  changed_ = false;
  return status;
}
