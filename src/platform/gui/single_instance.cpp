#include "platform/gui/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cstring>

namespace pv::gui {

struct SingleInstance::Impl {
  int lock_fd = -1;
  std::string socket_path;
  GSocketService* service = nullptr;
  std::function<void()> on_activate;

  static gboolean incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // The message itself carries nothing but the wish to be shown.
    char buf[16];
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (self->on_activate) self->on_activate();
    return FALSE;
  }
};

static bool send_show(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, "show\n", 5) == 5;
  close(fd);
  return ok;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& data_dir) {
  auto impl = std::make_unique<Impl>();
  const std::string lock_path = data_dir + "/instance.lock";
  impl->socket_path = data_dir + "/instance.sock";
  impl->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd >= 0 && flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: ask it, for a moment, until its socket answers.
    for (int i = 0; i < 20 && !send_show(impl->socket_path); ++i) usleep(100 * 1000);
    close(impl->lock_fd);
    return nullptr;
  }
  // Without a lock file (an unwritable data folder) the program still starts.
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::listen(std::function<void()> on_activate) {
  impl_->on_activate = std::move(on_activate);
  if (impl_->lock_fd < 0) return;
  unlink(impl_->socket_path.c_str());  // a stale socket of an ended run; we hold the lock
  GSocketAddress* addr = g_unix_socket_address_new(impl_->socket_path.c_str());
  impl_->service = g_socket_service_new();
  const mode_t old = umask(0177);
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl_->service), addr,
                                                    G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                    nullptr, nullptr, nullptr);
  umask(old);
  g_object_unref(addr);
  if (!ok) return;
  chmod(impl_->socket_path.c_str(), 0600);
  g_signal_connect(impl_->service, "incoming", G_CALLBACK(&Impl::incoming), impl_.get());
  g_socket_service_start(impl_->service);
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_->service) {
    g_socket_service_stop(impl_->service);
    g_object_unref(impl_->service);
    unlink(impl_->socket_path.c_str());
  }
  if (impl_->lock_fd >= 0) close(impl_->lock_fd);
}

}  // namespace pv::gui
