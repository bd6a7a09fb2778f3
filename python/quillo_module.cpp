// quillo_module.cpp - quillo._quillo, the package library for Python.
//
// The module converts and presents; what it does is the library's: PckArchive reads,
// creates and edits, PckEntryReader decodes ahead, PckNameSelection chooses entries,
// and the create command's file search lists a tree. The Python layer (quillo/
// __init__.py) builds the interface of the standard library's zipfile on it.
//
// Every call that decodes, encodes or touches files runs without the GIL. One
// package object may be used by several Python threads: the archive's stream is
// used by one of them at a time (a mutex), while the decoding of what each read
// runs outside it, so two threads reading entries decode on two cores.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive.h"
#include "codec.h"
#include "entry_names.h"
#include "entry_reader.h"
#include "file_search.h"
#include "host/host.h"
#include "name_match.h"
#include "names.h"
#include "package_writer.h"
#include "status.h"

namespace py = pybind11;

namespace {

// A failure on its way to Python: quillo._errors.from_library turns it into the
// exception a user catches (FileNotFoundError, quillo.PckError and its kinds).
// `kind` says what failed: "open", "read", "write", "search", "names", "clash",
// "unmatched"; `items` lists the names or pairs concerned.
struct LibraryError {
  std::string kind;
  PckStatus status;
  std::u16string subject;
  std::u16string reason;
  std::vector<std::u16string> items;
};

[[noreturn]] void Throw(std::string kind, PckStatus status, const PckFailure& failure,
                        std::vector<std::u16string> items = {}) {
  throw LibraryError{std::move(kind), status, failure.subject, failure.reason, std::move(items)};
}

py::bytes ToBytes(const ByteBuffer& buffer) {
  return py::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

std::u16string Decimal(uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// What is wrong with an entry as read: empty when it read whole; otherwise the
// reason (a stream that ends before dataSize bytes is damaged too, as --test says).
std::u16string Damage(const PckEntry& entry, PckStatus status, const PckFailure& failure,
                      size_t size) {
  if (IsError(status)) {
    std::u16string reason(PckStatusMessage(status));
    if (!failure.reason.empty() && failure.reason != reason) reason += u": " + failure.reason;
    return reason;
  }
  if (size >= entry.dataSize) return {};
  return std::u16string(PckStatusMessage(PckStatus::kZlibError)) + u": the data ends after " +
         Decimal(size) + u" of " + Decimal(entry.dataSize) + u" bytes";
}

// The codec keeps its streams per thread and gives them back on its own worker
// threads only; a Python thread that uses the library gives them back as it ends
// through this object, which every call into the library arms first.
struct ThreadStreamsRelease {
  ~ThreadStreamsRelease() { ReleaseThreadCodecStreams(); }
  bool armed = false;
};
thread_local ThreadStreamsRelease t_streamsRelease;

// Called on each thread before it uses the library.
void ReleaseStreamsAtThreadEnd() { t_streamsRelease.armed = true; }

// One open package, shared by the Python object and the streams it hands out.
class Package : public std::enable_shared_from_this<Package> {
 public:
  explicit Package(const std::u16string& path) {
    PckStatus status;
    {
      py::gil_scoped_release release;
      ReleaseStreamsAtThreadEnd();
      status = archive_.Open(path);
    }
    if (IsError(status)) {
      const PckFailure failure = archive_.failure();
      archive_.Close();
      Throw("open", status, failure);
    }
  }

  ~Package() {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    CloseLocked();
  }

  const std::u16string& path() const { return archive_.path(); }

  // Each entry as (name, dataSize, storedSize, offset), in table order.
  // (The lock is taken without the GIL, here as everywhere: a thread that holds the
  // lock never waits for the GIL, so that neither waits for the other.)
  py::list Entries() {
    EntryList entries;
    {
      py::gil_scoped_release release;
      ReleaseStreamsAtThreadEnd();
      std::lock_guard<std::mutex> lock(mutex_);
      entries = archive_.entries();
    }
    py::list list;
    for (const PckEntry& entry : entries) {
      list.append(py::make_tuple(std::u16string(EntryNameView(entry.name)), entry.dataSize,
                                 entry.storedSize, entry.offset));
    }
    return list;
  }

  // The bytes of the entry at `index` of the table, as ReadEntry gives them; a stream
  // that ends early is damaged. Reads that follow each other in table order are
  // decoded ahead on the workers (from the third in a row, a PckEntryReader from there
  // to the end), others read alone: their stored bytes under the lock, their
  // decoding outside it.
  py::bytes Read(size_t index) {
    ByteBuffer buffer;  // the spare of the last read, when no other thread has it
    PckStatus status;
    PckFailure failure;
    PckEntry entry;
    {
      py::gil_scoped_release release;
      ReleaseStreamsAtThreadEnd();
      std::unique_lock<std::mutex> lock(mutex_);
      CheckIndex(index);
      buffer.swap(spare_);
      entry = archive_.entries()[index];
      if (reader_ && reader_->HasNext() && readerNext_ == index) {
        status = reader_->Next(&buffer);
        failure = archive_.failure();
        ++readerNext_;
      } else {
        reader_.reset();
        // The third read in a row in table order starts the reading ahead: two may
        // be chance, and what is read ahead and then not asked for is work lost.
        run_ = index > 0 && lastRead_ == index - 1 ? run_ + 1 : 0;
        if (run_ >= 2 && index + 1 < archive_.entries().size()) {
          std::vector<size_t> chosen;
          for (size_t k = index; k < archive_.entries().size(); ++k) chosen.push_back(k);
          reader_ = std::make_unique<PckEntryReader>(&archive_, std::move(chosen));
          readerNext_ = index + 1;
          status = reader_->Next(&buffer);
          failure = archive_.failure();
        } else {
          ByteBuffer stored;
          status = archive_.ReadStored(entry, &stored);
          failure = archive_.failure();
          lock.unlock();
          if (!IsError(status)) status = PckArchive::DecodeStored(entry, stored, &buffer, &failure);
          lock.lock();
        }
      }
      lastRead_ = index;
    }
    const std::u16string damage = Damage(entry, status, failure, buffer.size());
    if (!damage.empty()) {
      Throw("read", IsError(status) ? status : PckStatus::kZlibError,
            PckFailure{std::u16string(EntryNameView(entry.name)), damage});
    }
    py::bytes bytes = ToBytes(buffer);
    // The buffer goes back for the next read: the reader decodes ahead into the
    // buffers it is handed back, so that the pages of one entry serve the next. Never
    // waited for: a thread that holds the GIL must not wait for one that decodes.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && spare_.capacity() < buffer.capacity()) spare_.swap(buffer);
    return bytes;
  }

  // Reads the entries at `chosen` in order, decoded ahead; each (index, bytes or
  // None, damage) goes to Python in turn. See Stream.
  class Stream;
  std::shared_ptr<Stream> Open(std::vector<size_t> chosen);

  void Close() {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    CloseLocked();
  }

  bool closed() {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    std::lock_guard<std::mutex> lock(mutex_);
    return !archive_.IsOpen();
  }

  // The positions of the entries a selection takes (patterns of --include and
  // --exclude), in table order, and the includes that matched nothing.
  py::tuple Select(const std::vector<std::u16string>& include,
                   const std::vector<std::u16string>& exclude) {
    std::vector<size_t> chosen;
    std::vector<std::u16string> unmatched;
    {
      py::gil_scoped_release release;
      ReleaseStreamsAtThreadEnd();
      std::lock_guard<std::mutex> lock(mutex_);
      PckNameSelection selection;
      for (const std::u16string& pattern : include) selection.Include(pattern);
      for (const std::u16string& pattern : exclude) selection.Exclude(pattern);
      const EntryList& entries = archive_.entries();
      for (size_t k = 0; k < entries.size(); ++k) {
        if (selection.Selects(EntryNameView(entries[k].name))) chosen.push_back(k);
      }
      unmatched = selection.UnmatchedIncludes();
    }
    return py::make_tuple(chosen, unmatched);
  }

  std::mutex& mutex() { return mutex_; }
  PckArchive& archive() { return archive_; }
  void CheckIndex(size_t index) {
    if (!archive_.IsOpen()) throw std::logic_error("I/O operation on a closed package");
    if (index >= archive_.entries().size()) throw py::index_error("no such entry");
  }
  // The readers of streams, dropped when the package closes (the lock is held).
  std::vector<std::unique_ptr<PckEntryReader>*> readers;

 private:
  void CloseLocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_.reset();
    ByteBuffer().swap(spare_);
    for (std::unique_ptr<PckEntryReader>* reader : readers) reader->reset();
    readers.clear();
    archive_.Close();
  }

  std::mutex mutex_;
  PckArchive archive_;
  std::unique_ptr<PckEntryReader> reader_;
  ByteBuffer spare_;  // a buffer for the next read
  size_t readerNext_ = 0;
  size_t lastRead_ = static_cast<size_t>(-1);
  size_t run_ = 0;  // reads in a row in table order before the last, without a reader
};

// The chosen entries of a package, decoded ahead on the workers and handed out in
// order: for extraction and testing, as the tool does them.
class Package::Stream {
 public:
  Stream(std::shared_ptr<Package> package, std::vector<size_t> chosen)
      : package_(std::move(package)), chosen_(std::move(chosen)) {}
  ~Stream() {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    std::lock_guard<std::mutex> lock(package_->mutex());
    Forget();
  }

  // (index, data, damage): data is None and damage the reason when the entry is
  // damaged (the bytes read, however short, are not handed out).
  py::tuple Next() {
    ByteBuffer buffer;
    PckStatus status = PckStatus::kSuccess;
    PckFailure failure;
    PckEntry entry;
    size_t index = 0;
    bool done = false;
    {
      py::gil_scoped_release release;
      ReleaseStreamsAtThreadEnd();
      std::lock_guard<std::mutex> lock(package_->mutex());
      PckArchive& archive = package_->archive();
      if (!archive.IsOpen()) {
        done = true;
        closed_ = true;
      } else if (next_ >= chosen_.size()) {
        done = true;
      } else {
        if (!started_) {
          for (size_t k : chosen_) package_->CheckIndex(k);
          reader_ = std::make_unique<PckEntryReader>(&archive, chosen_);
          package_->readers.push_back(&reader_);
          started_ = true;
        }
        index = chosen_[next_++];
        entry = archive.entries()[index];
        buffer.swap(spare_);
        status = reader_->Next(&buffer);
        failure = archive.failure();
        if (next_ == chosen_.size()) Forget();
      }
    }
    if (closed_) throw std::logic_error("I/O operation on a closed package");
    if (done) throw py::stop_iteration();
    const std::u16string damage = Damage(entry, status, failure, buffer.size());
    py::tuple result = damage.empty() ? py::make_tuple(index, ToBytes(buffer), py::none())
                                      : py::make_tuple(index, py::none(), damage);
    // The buffer goes back to the reader with the next entry, as Package::Read does.
    std::unique_lock<std::mutex> lock(package_->mutex(), std::try_to_lock);
    if (lock.owns_lock() && spare_.capacity() < buffer.capacity()) spare_.swap(buffer);
    return result;
  }

 private:
  // Drops the reader (the package's lock is held).
  void Forget() {
    auto& readers = package_->readers;
    for (size_t k = 0; k < readers.size(); ++k) {
      if (readers[k] == &reader_) {
        readers.erase(readers.begin() + k);
        break;
      }
    }
    reader_.reset();
  }

  std::shared_ptr<Package> package_;
  std::vector<size_t> chosen_;
  std::unique_ptr<PckEntryReader> reader_;
  ByteBuffer spare_;  // a buffer for the next entry
  size_t next_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

std::shared_ptr<Package::Stream> Package::Open(std::vector<size_t> chosen) {
  return std::make_shared<Stream>(shared_from_this(), std::move(chosen));
}

// The directory string as the tool forms it: ending in the separator, "." for "".
std::u16string DirectoryString(std::u16string directory) {
  if (directory.empty()) directory = u".";
  if (directory.back() != host::kPathSeparator) directory += host::kPathSeparator;
  return directory;
}

// Raises the "names" error, naming every file whose name a package cannot hold,
// when there is one among `files` below `directory`.
void ThrowOnNameProblems(const std::u16string& directory, const FileList& files) {
  const std::vector<PckNameProblem> problems = PckFindNameProblems(directory, files);
  if (problems.empty()) return;
  std::vector<std::u16string> items;
  for (const PckNameProblem& problem : problems) {
    items.push_back(problem.path);
    items.push_back(problem.reason);
  }
  throw LibraryError{"names", PckStatus::kFileOperationError, problems[0].path, problems[0].reason,
                     std::move(items)};
}

// Every file below `directory` as -c (or --add) finds them, the package at
// `package` left out; raises "search" or "names" as the tool refuses them.
FileList Collect(const std::u16string& directory, const std::u16string& package, bool sort) {
  host::FileId packageId;
  const bool packageExists = host::Host::Current().GetFileId(package, &packageId);
  FileList files;
  SearchError error;
  if (!CollectFiles(directory, &files, packageExists ? &packageId : nullptr, &error,
                    sort ? SearchOrder::kNtfs : SearchOrder::kHost)) {
    throw LibraryError{error.root ? "search-root" : "search",
                       PckStatus::kFileOpenError,
                       error.path,
                       error.reason,
                       {}};
  }
  ThrowOnNameProblems(directory, files);
  return files;
}

// quillo.create: the package -c writes of every file below `directory`.
py::tuple Create(const std::u16string& directoryGiven, const std::u16string& package, int32_t level,
                 bool sort) {
  PckArchive archive;
  PckStatus status;
  {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    const std::u16string directory = DirectoryString(directoryGiven);
    const FileList files = Collect(directory, package, sort);
    status = archive.Create(directory, level, package, files, nullptr);
  }
  if (IsError(status)) Throw("write", status, archive.failure());
  uint64_t data = 0;
  uint64_t stored = 0;
  for (const PckEntry& entry : archive.entries()) {
    data += entry.dataSize;
    stored += entry.storedSize;
  }
  return py::make_tuple(archive.entries().size(), data, stored);
}

// The files below `directory` in the order -c takes them, for an edit.
FileList Files(const std::u16string& directory, const std::u16string& package, bool sort) {
  py::gil_scoped_release release;
  return Collect(DirectoryString(directory), package, sort);
}

// One Edit of the package: `files` below `base` (full paths), then the deletions.
// Returns (created, replaced, added, deleted, copied, encoded).
py::tuple Edit(const std::u16string& package, const std::u16string& base, FileList files,
               std::vector<std::u16string> deletions, int32_t level) {
  PckChanges changes;
  changes.baseDirectory = base;
  changes.files = std::move(files);
  changes.deletions = std::move(deletions);
  PckArchive archive;
  PckEditResult result;
  PckStatus status;
  {
    py::gil_scoped_release release;
    ReleaseStreamsAtThreadEnd();
    if (!changes.files.empty()) ThrowOnNameProblems(changes.baseDirectory, changes.files);
    status = archive.Edit(package, changes, level, nullptr, &result);
  }
  if (IsError(status)) {
    if (!result.unmatched.empty()) Throw("unmatched", status, archive.failure(), result.unmatched);
    if (!result.clashes.empty()) {
      std::vector<std::u16string> items;
      for (const PckNameClash& clash : result.clashes) {
        items.push_back(clash.first);
        items.push_back(clash.second);
      }
      Throw("clash", status, archive.failure(), std::move(items));
    }
    Throw(result.unopened ? "open" : "write", status, archive.failure());
  }
  return py::make_tuple(result.created, result.replaced, result.added, result.deleted,
                        result.copied, result.encoded);
}

}  // namespace

PYBIND11_MODULE(_quillo, m) {
  m.doc() = "The package library of quillo; use the quillo package, not this module.";
  // Ctrl-C stays the interpreter's KeyboardInterrupt: a write under way ends whole
  // first (SIGTERM still removes its temporary file as it ends the process).
  host::LeaveInterruptKeyToProgram();

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const LibraryError& error) {
      py::gil_scoped_acquire acquire;
      py::object made = py::module_::import("quillo._errors")
                            .attr("from_library")(error.kind, static_cast<int>(error.status),
                                                  error.subject, error.reason, error.items);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made.ptr())), made.ptr());
    } catch (const std::logic_error& error) {
      PyErr_SetString(PyExc_ValueError, error.what());
    }
  });

  py::class_<Package, std::shared_ptr<Package>>(m, "Package",
                                                "An open package (quillo.PckFile holds one).")
      .def(py::init<const std::u16string&>(), py::arg("path"),
           "Opens the package at path and reads its table.")
      .def_property_readonly("path", &Package::path, "The path it was opened by.")
      .def_property_readonly("closed", &Package::closed, "True once closed.")
      .def("entries", &Package::Entries,
           "Each entry as (name, data size, stored size, offset), in table order.")
      .def("read", &Package::Read, py::arg("index"),
           "The bytes of the entry at index of the table.")
      .def("stream", &Package::Open, py::arg("indices"),
           "The entries at indices, decoded ahead: (index, bytes or None, damage or None).")
      .def("select", &Package::Select, py::arg("include"), py::arg("exclude"),
           "(indices of the entries taken, includes that matched nothing).")
      .def("close", &Package::Close, "Closes the package.");

  py::class_<Package::Stream, std::shared_ptr<Package::Stream>>(m, "Stream",
                                                                "Entries decoded ahead, in order.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &Package::Stream::Next);

  m.def("create", &Create, py::arg("directory"), py::arg("package"), py::arg("level"),
        py::arg("sort"),
        "Writes the package -c writes of every file below directory: (entries, bytes, stored).");
  m.def("files", &Files, py::arg("directory"), py::arg("package"), py::arg("sort"),
        "The full paths of the files below directory, as -c and --add take them.");
  m.def("edit", &Edit, py::arg("package"), py::arg("base"), py::arg("files"), py::arg("deletions"),
        py::arg("level"), "One edit: deletions, then files below base added or replaced.");
  m.def(
      "name_problem", [](const std::u16string& name) { return NameStorageProblem(name); },
      py::arg("name"), "Why a package cannot hold an entry name ('' when it can).");
  m.def(
      "stays_below_root", [](const std::u16string& name) { return StaysBelowRoot(name); },
      py::arg("name"), "True when extracting name stays below the folder extracted to.");
  m.def(
      "status_message",
      [](int status) { return std::u16string(PckStatusMessage(static_cast<PckStatus>(status))); },
      py::arg("status"), "The fixed message of a PckStatus number.");
  m.attr("separator") = std::u16string(1, host::kPathSeparator);
}
