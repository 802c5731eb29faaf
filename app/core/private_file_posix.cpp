#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "app/core/environment.h"
#include "app/core/language.h"
#include "app/core/private_file.h"

namespace fs = std::filesystem;

namespace {

std::string Reason(int error) { return std::strerror(error); }

// Each missing directory down to `directory` is made 0700 whatever the
// umask: the directories of one user's state.
bool MakeDirectories(const fs::path& directory, std::string* error) {
  fs::path made;
  for (const fs::path& part : directory) {
    made /= part;
    if (mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    struct stat status {};
    if (stat(made.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    *error = TrF("%s lässt sich nicht anlegen: %s", {made.string(), Reason(errno)});
    return false;
  }
  return true;
}

// The file's directory, itself not followed when it is a link.
int OpenDirectory(const fs::path& directory, std::string* error) {
  const fs::path name = directory.empty() ? fs::path(".") : directory;
  const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) error->clear();
    else if (errno == ELOOP || errno == ENOTDIR)
      *error = TrF("%s ist kein Verzeichnis (einem Link wird nicht gefolgt)", {name.string()});
    else
      *error = TrF("%s lässt sich nicht öffnen: %s", {name.string(), Reason(errno)});
  }
  return fd;
}

// Opens `path` with `flags` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added):
// a FIFO or a device is not waited on, a link not followed. Refuses
// anything but a regular file. -1 with an empty `error` when the file
// does not exist (and `flags` does not create it).
int OpenRegular(const fs::path& path, int flags, std::string* error) {
  const int directory = OpenDirectory(path.parent_path(), error);
  if (directory < 0) return -1;
  const int fd = openat(directory, path.filename().c_str(),
                        flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int open_error = errno;
  close(directory);
  if (fd < 0) {
    if (open_error == ENOENT) {
      error->clear();
    } else if (open_error == ELOOP) {
      *error = TrF("%s ist ein symbolischer Link; ihm wird nicht gefolgt", {path.string()});
    } else if (open_error == ENXIO || open_error == EISDIR) {
      *error = TrF("%s ist keine gewöhnliche Datei", {path.string()});
    } else {
      *error = TrF("%s lässt sich nicht öffnen: %s", {path.string(), Reason(open_error)});
    }
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = TrF("%s ist keine gewöhnliche Datei", {path.string()});
    close(fd);
    return -1;
  }
  // Regular files never block; reads and writes wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

fs::path PrivateFile::StateDirectory() {
  if (const auto state = EnvironmentVariable("XDG_STATE_HOME")) {
    const fs::path base(*state);
    // XDG base directories must be absolute: a relative value is ignored.
    if (base.is_absolute()) return base;
  }
  if (const auto home = EnvironmentVariable("HOME")) return fs::path(*home) / ".local" / "state";
  return fs::path();
}

const char* PrivateFile::NoStateDirectoryReason() {
  return Tr("weder XDG_STATE_HOME noch HOME ist gesetzt");
}

bool PrivateFile::OpenForAppend(const fs::path& path, std::string* error) {
  Close();
  if (!MakeDirectories(path.parent_path(), error)) return false;
  const int fd = OpenRegular(path, O_RDWR | O_APPEND | O_CREAT, error);
  if (fd < 0) {
    if (error->empty()) *error = TrF("%s lässt sich nicht anlegen", {path.string()});
    return false;
  }
  struct stat status {};
  fstat(fd, &status);
  if (status.st_uid != geteuid()) {
    *error = TrF("%s gehört einem anderen Benutzer", {path.string()});
    close(fd);
    return false;
  }
  // Made before this program kept it private, or by hand: others lose
  // their access before anything more goes in.
  if ((status.st_mode & 07077) != 0 && fchmod(fd, 0600) != 0) {
    *error = TrF("%s lässt sich nicht privat machen: %s", {path.string(), Reason(errno)});
    close(fd);
    return false;
  }
  handle_ = fd;
  path_ = path;
  return true;
}

bool PrivateFile::OpenForReading(const fs::path& path, std::string* error) {
  Close();
  error->clear();
  const int fd = OpenRegular(path, O_RDONLY, error);
  if (fd < 0) return false;
  handle_ = fd;
  path_ = path;
  return true;
}

void PrivateFile::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

bool PrivateFile::Size(uint64_t* size, std::string* error) const {
  struct stat status {};
  if (fstat(static_cast<int>(handle_), &status) != 0) {
    *error = TrF("%s lässt sich nicht lesen: %s", {path_.string(), Reason(errno)});
    return false;
  }
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool PrivateFile::ReadAt(uint64_t offset, char* data, size_t size, size_t* got,
                         std::string* error) const {
  while (true) {
    const ssize_t read = pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
    if (read >= 0) {
      *got = static_cast<size_t>(read);
      return true;
    }
    if (errno == EINTR) continue;
    *error = TrF("%s lässt sich nicht lesen: %s", {path_.string(), Reason(errno)});
    return false;
  }
}

bool PrivateFile::Append(const std::string& bytes, std::string* error) {
  // One write: two programs appending at once do not interleave records.
  ssize_t written;
  do {
    written = write(static_cast<int>(handle_), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    *error = TrF("%s lässt sich nicht schreiben: %s", {path_.string(), Reason(errno)});
    return false;
  }
  if (static_cast<size_t>(written) != bytes.size()) {
    *error = TrF("%s lässt sich nicht schreiben: %s", {path_.string(), Reason(ENOSPC)});
    return false;
  }
  return true;
}

bool PrivateFile::StillAt(const fs::path& path) const {
  struct stat open_file {};
  struct stat named {};
  return fstat(static_cast<int>(handle_), &open_file) == 0 &&
         lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

bool PrivateFile::Rename(const fs::path& from, const fs::path& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = TrF("%s lässt sich nicht in %s umbenennen: %s",
               {from.string(), to.string(), Reason(errno)});
  return false;
}
