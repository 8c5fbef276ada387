#pragma once
// A tiny tmpfs mounted for one test, so a test can fill a disk without touching the machine's.
// Mounting needs root (the tests run as root in CI); elsewhere the fixture says why it is
// missing and the test skips.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/testkit.hpp"

namespace pvtest {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) : path_(dir_ / "disk") {
    if (::geteuid() != 0) {
      why_missing_ = "a small tmpfs needs root to be mounted; run the tests as root";
      return;
    }
    ::mkdir(path_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_missing_ = std::string("mounting a small tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the disk is mounted.
  const std::string& why_missing() const { return why_missing_; }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Fills what is left of the disk with one file, so that the next write that needs a new
  // block fails with ENOSPC. Removing the file gives the room back.
  void fill(std::string_view name = "filler") const {
    const int fd = ::open((*this / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }

 private:
  TempDir dir_;  // outlives the mount: the destructor unmounts first
  std::string path_;
  std::string why_missing_;
  bool mounted_ = false;
};

}  // namespace pvtest
