// The program entry.
#include "shell/gui/startup.hpp"

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  options.dispatch = [](const pv::AppHandlePtr&, const pv::PV&, const std::string& name, pv::Json,
                        pv::ReplyPtr reply) { reply->error("未知命令: " + name); };
  return pv::run(std::move(options));
}
