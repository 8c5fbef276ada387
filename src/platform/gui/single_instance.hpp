#pragma once
// One running program per data folder: the first start holds an exclusive lock on a file in the
// data folder and listens on an abstract Unix socket whose name is the user's id and a hash of
// the data folder's real path (so its length does not depend on the path's); a later start finds
// the lock held, asks the first one through the socket to show its window, and ends. Both ends
// check that the other belongs to the same user.

#include <functional>
#include <memory>
#include <string>

namespace pv::gui {

class SingleInstance {
 public:
  // Nothing when another instance holds the lock (it has been asked to show itself).
  static std::unique_ptr<SingleInstance> acquire(const std::string& data_dir);
  ~SingleInstance();

  // Starts answering later starts on the UI thread's main loop.
  void listen(std::function<void()> on_activate);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::gui
