// veltra/files.hpp: whole-file reads and writes, folders and path arguments.
//
// The functions that return an errno are plain C++ and may run with the
// thread detached from the interpreter; the ones that take Python path
// objects detach around their I/O themselves and raise OSError naming the
// path, as the host's own file functions do.
#pragma once

#include "veltra/errors.hpp"

#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace veltra::files {

/// The file-system form of a path-like object (text, bytes or os.PathLike);
/// `shown` receives its os.fspath form, which failures name.
std::string fs_path(PyObject *path, nb::object &shown);

/// Writes all of `data` to `fd`, resuming after interruptions; 0 or an errno.
int write_all(int fd, std::string_view data) noexcept;

/// Writes `content` to the file `path`, replacing what it held or, with
/// `append`, after it (creating it when missing); 0 or an errno.
int write_whole(const std::string &path, std::string_view content, bool append) noexcept;

/// Reads the whole file `path` into `content`; 0 or an errno.
int read_all(const char *path, std::string &content) noexcept;

/// Creates the folder `path` with its missing parents, as os.makedirs with
/// exist_ok does; 0 or an errno (EEXIST when `path` is no folder).
int make_folders(const std::string &path) noexcept;

/// Replaces `file` by one holding `content` so that a reader, or a restore
/// after a failure or a crash, finds the old file or the new one, whole: the
/// content goes into a new file of the same folder whose name ends in
/// `temporary_suffix`, reaches the disk, and is renamed over `file`. The
/// temporary file is gone afterwards, also on failure. 0 or an errno.
int replace_atomically(const std::string &file, std::string_view content,
                       const char *temporary_suffix = ".tmp") noexcept;

/// Removes the regular files of `folder` (and of the folders below it, with
/// `below`) for which `remove(name, status)` answers true; symbolic links are
/// never followed. A file that another process removed meanwhile is gone all
/// the same. 0 or an errno of reading `folder`.
int remove_files_where(const std::string &folder, bool below,
                       const std::function<bool(std::string_view, const struct stat &)> &remove) noexcept;

/// Removes the temporary files that `replace_atomically` left in `folder`
/// with `temporary_suffix` when its writer was killed before it renamed or
/// removed them: those whose name carries the id of a process that no longer
/// runs, or of one that started after the file was last written (a later
/// process that got the id; the writer makes its file after it started). The
/// files of a running writer stay. 0 or an errno of reading the folder.
int remove_abandoned_temporaries(const std::string &folder, const char *temporary_suffix) noexcept;

/// The whole content of a file; OSError naming it on failure.
std::string read_file(PyObject *path);

/// Creates a folder (a path-like object) with its missing parents, as
/// os.makedirs with exist_ok does; OSError naming it on failure.
void make_folders(PyObject *path);

/// Writes `content` to a file, replacing what it held or, with `append`,
/// after it; OSError naming it on failure.
void write_file(PyObject *path, std::string_view content, bool append = false);

}  // namespace veltra::files
