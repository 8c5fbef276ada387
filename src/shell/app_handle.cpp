#include "shell/app_handle.hpp"

namespace pv {
namespace {

class PvEmitter final : public EventSink {
 public:
  explicit PvEmitter(AppHandlePtr app) : app_(std::move(app)) {}
  void emit(Json event) override { app_->emit(PV_CHANNEL, std::move(event)); }

 private:
  AppHandlePtr app_;
};

}  // namespace

EventSinkPtr make_pv_emitter(AppHandlePtr app) {
  return std::make_shared<PvEmitter>(std::move(app));
}

}  // namespace pv
