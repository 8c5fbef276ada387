// A test program built from the window code with the tests' own page and commands: "echo",
// "fail", "emit" and "report" (appends the argument as one JSON line to $PIVORA_GUI_REPORT).
// PIVORA_GUI_START_URL and PIVORA_GUI_ALLOW_FOREIGN let a test load a page of another origin.

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "shell/gui/startup.hpp"

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  if (const char* url = std::getenv("PIVORA_GUI_START_URL")) options.start_url = url;
  options.allow_foreign_navigation = std::getenv("PIVORA_GUI_ALLOW_FOREIGN") != nullptr;
  options.dispatch = [](const pv::AppHandlePtr& app, const pv::PV&, const std::string& name,
                        pv::Json args, pv::ReplyPtr reply) {
    if (name == "echo") return reply->ok(std::move(args));
    if (name == "fail") return reply->error(args.value("text", std::string("fail")));
    if (name == "emit") {
      app->emit(pv::PV_CHANNEL, std::move(args));
      return reply->ok(nullptr);
    }
    if (name == "report") {
      static std::mutex m;
      std::lock_guard<std::mutex> lock(m);
      if (const char* path = std::getenv("PIVORA_GUI_REPORT")) {
        std::ofstream(path, std::ios::app) << pv::json_dump(args) << "\n";
      }
      return reply->ok(nullptr);
    }
    if (name == "get_state") return reply->ok(pv::Json{{"activated", false}});
    reply->error("未知命令: " + name);
  };
  return pv::run(std::move(options));
}
