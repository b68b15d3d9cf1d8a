#pragma once
// Whole-file replacement that a crash cannot leave half done: the content goes
// to a temporary file beside the target, is synced, renamed over the target,
// and (unless asked not to) the directory is synced. Temporary names carry the writer's process id,
// so files left by a writer that died can be told from those of live writers
// and removed. Touches only the target's directory.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zuv::platform {

struct AtomicWriteOptions {
  // Mode of a new target (less the umask).
  unsigned new_mode = 0644;
  // An existing target keeps its permission bits (and, where allowed, its owner).
  bool keep_mode = false;
  // The temporary name starts with a dot, hiding it from plain listings.
  bool hidden = false;
  // The replaced file's blocks are freed after the call returns, on a runtime
  // thread, instead of inside the rename (where that costs as much as the
  // directory sync). The old file is only held open meanwhile: it has no name
  // by the time the call returns, and a process that ends first, or a crash,
  // frees it all the same. On a memory file system (tmpfs, ramfs), where the
  // freeing is cheap and pages freed elsewhere slow the next write, the old
  // file is freed in the rename all the same.
  bool free_old_later = false;
  // The directory is synced after the rename, so that a power loss cannot
  // bring the old file back. Without it a crash of the machine may still
  // leave the old content (never a mix of the two); a crash of the process
  // cannot.
  bool sync_directory = true;
};

// Which step of a replacement failed, with the operating system's error.
struct AtomicWriteFailure {
  enum class Step { Create, Write, Sync, Rename };
  Step step;
  int error;                   // errno
  std::filesystem::path temp;  // the temporary file, removed again
};

// Writes `content` to `target` through "[.]{name}.{nanos}.{pid}.tmp" in the
// same directory (a name over 200 bytes is shortened to "zuv"). None on
// success; on failure the temporary file is gone and the target untouched. A
// symbolic link at `target` is replaced, not followed. A failure of the final
// directory sync, where asked for, is not reported: the new content is in place by then.
std::optional<AtomicWriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view content,
                                                        const AtomicWriteOptions& options = {});

// True for names of the form write_file_atomically gives its temporary files,
// with `pid` set to the writer's process id.
bool parse_temp_file_name(std::string_view name, long& pid);

// Removes from `dir` (not below it) the temporary files of
// write_file_atomically whose writer process no longer runs on this host.
// Files of live writers, this process's included, stay. Errors are ignored:
// clean-up never fails an operation. Returns the number removed.
std::size_t remove_orphaned_temp_files(const std::filesystem::path& dir);

}  // namespace zuv::platform
