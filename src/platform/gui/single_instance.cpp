#include "platform/gui/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace pv::gui {

struct SingleInstance::Impl {
  int lock_fd = -1;
  std::string socket_name;
  GSocketService* service = nullptr;
  std::function<void()> on_activate;

  static gboolean incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // An abstract socket has no file mode: only a start by the same user may ask.
    GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(conn), nullptr);
    const bool same_user =
        peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == getuid();
    if (peer) g_object_unref(peer);
    if (!same_user) return FALSE;
    // The message itself carries nothing but the wish to be shown.
    char buf[16];
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
    g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (self->on_activate) self->on_activate();
    return FALSE;
  }
};

namespace {

bool send_show(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  // Whoever listens under our name must be ourselves, not another user holding it.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  ok = ok && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
       peer.uid == getuid() && write(fd, "show\n", 5) == 5;
  close(fd);
  return ok;
}

// The abstract socket's name (without its leading zero byte) for a data folder.
std::string socket_name(const std::string& data_dir) {
  // The real path, so that two spellings of one folder (a link, a trailing slash) meet.
  std::string path = data_dir;
  if (char* real = realpath(data_dir.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(),
                                                static_cast<gssize>(path.size()));
  std::string name = "pivora/" + std::to_string(getuid()) + "/" + std::string(digest, 32);
  g_free(digest);
  return name;
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& data_dir) {
  auto impl = std::make_unique<Impl>();
  const std::string lock_path = data_dir + "/instance.lock";
  impl->socket_name = socket_name(data_dir);
  impl->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd >= 0 && flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance runs: ask it, for a moment, until its socket answers.
    for (int i = 0; i < 20 && !send_show(impl->socket_name); ++i) usleep(100 * 1000);
    close(impl->lock_fd);
    return nullptr;
  }
  // Without a lock file (an unwritable data folder) the program still starts.
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

void SingleInstance::listen(std::function<void()> on_activate) {
  impl_->on_activate = std::move(on_activate);
  if (impl_->lock_fd < 0) return;
  GSocketAddress* addr = g_unix_socket_address_new_with_type(
      impl_->socket_name.data(), static_cast<gint>(impl_->socket_name.size()),
      G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  impl_->service = g_socket_service_new();
  const gboolean ok =
      g_socket_listener_add_address(G_SOCKET_LISTENER(impl_->service), addr, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(addr);
  if (!ok) return;
  g_signal_connect(impl_->service, "incoming", G_CALLBACK(&Impl::incoming), impl_.get());
  g_socket_service_start(impl_->service);
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_->service) {
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_object_unref(impl_->service);
  }
  if (impl_->lock_fd >= 0) close(impl_->lock_fd);
}

}  // namespace pv::gui
