// hooked_host.h - a host whose temporary files and renames call a hook first, for
// tests that stop a writer at each of its write points (every write, copy and
// sync of the temporary file or of repack's working file, and each rename, move
// and link, before and after).
#ifndef QUILLO_TESTS_HOOKED_HOST_H_
#define QUILLO_TESTS_HOOKED_HOST_H_

#include <functional>
#include <memory>
#include <string>

#include "host/host.h"
#include "work_queue.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testhook {

class HookedFile : public host::File {
 public:
  HookedFile(std::unique_ptr<host::File> real, std::function<void(const char*)> hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}
  size_t Read(void* data, size_t size) override { return real_->Read(data, size); }
  size_t Write(const void* data, size_t size) override {
    hook_("write");
    return real_->Write(data, size);
  }
  uint64_t CopyFrom(host::File& source, int64_t position, uint64_t size) override {
    hook_("copy");
    return real_->CopyFrom(source, position, size);
  }
  bool Seek(int64_t position) override { return real_->Seek(position); }
  bool SeekToEnd() override { return real_->SeekToEnd(); }
  int64_t Tell() override { return real_->Tell(); }
  bool Flush() override { return real_->Flush(); }
  bool Sync() override {
    hook_("sync");
    return real_->Sync();
  }
  bool Close() override { return real_->Close(); }
  bool CopyAccessFrom(const std::u16string& path) override { return real_->CopyAccessFrom(path); }

 private:
  std::unique_ptr<host::File> real_;
  std::function<void(const char*)> hook_;
};

class HookedHost : public host::HostWrapper {
 public:
  explicit HookedHost(std::function<void(const char*)> hook)
      : HostWrapper(host::Host::Default()), hook_(std::move(hook)) {}
  std::unique_ptr<host::File> CreateTemporaryBeside(const std::u16string& path,
                                                    std::u16string* tempPath) override {
    auto file = target_.CreateTemporaryBeside(path, tempPath);
    if (!file) return file;
    return std::make_unique<HookedFile>(std::move(file), hook_);
  }
  bool ReplaceFile(const std::u16string& from, const std::u16string& to) override {
    hook_("rename");
    const bool replaced = target_.ReplaceFile(from, to);
    hook_("renamed");
    return replaced;
  }
  // Repack's working file, its move beside the package and the backup's name.
  std::unique_ptr<host::File> OpenExclusive(const std::u16string& path,
                                            host::ExclusiveOpen* outcome) override {
    auto file = target_.OpenExclusive(path, outcome);
    if (!file) return file;
    return std::make_unique<HookedFile>(std::move(file), hook_);
  }
  bool RenameFile(const std::u16string& from, const std::u16string& to) override {
    hook_("move");
    const bool moved = target_.RenameFile(from, to);
    hook_("moved");
    return moved;
  }
  bool LinkFile(const std::u16string& existing, const std::u16string& newName) override {
    hook_("link");
    const bool linked = target_.LinkFile(existing, newName);
    hook_("linked");
    return linked;
  }

 private:
  std::function<void(const char*)> hook_;
};

#ifndef _WIN32
// Ends this process as a kill would, at once.
[[noreturn]] inline void KillSelf() {
  kill(getpid(), SIGKILL);
  _exit(126);
}

// Interrupts this process. SIGTERM rather than SIGINT: a shell starts background
// jobs with SIGINT ignored, and an ignored signal gets no handler.
inline void InterruptSelf() {
  raise(SIGTERM);
  _exit(125);  // the handler ends the process
}

// Runs `write` (a writer of the library: Create, Edit, Repack) in a child process
// with `threads` workers, through a HookedHost that calls `act` at the writer's
// point number `point` (counting from 0). Returns the child's wait status: exit
// status 3 when the point was never reached.
template <class Writer>
int WriteInChild(unsigned threads, size_t point, void (*act)(), Writer write) {
  const pid_t pid = fork();
  if (pid == 0) {
    SetPckThreadCount(threads);
    size_t seen = 0;
    HookedHost dying([&](const char*) {
      if (seen++ == point) act();
    });
    host::Host::SetCurrent(&dying);
    write();
    _exit(3);  // the point was never reached
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}
#endif

}  // namespace testhook

#endif  // QUILLO_TESTS_HOOKED_HOST_H_
