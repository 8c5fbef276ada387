// A test program built from the window code with the tests' own pages and commands: "echo",
// "fail", "emit", "report" (appends the argument as one JSON line to $PIVORA_GUI_REPORT),
// "heap_in_use" (the bytes malloc has handed out and not had back), "hold" (keeps the call
// unanswered under its "tag") and "release" (answers the held call of "tag" with "value", then
// itself), "flood" (starts threads that emit without end) and "quit". PIVORA_GUI_START_URL and
// PIVORA_GUI_ALLOW_FOREIGN let a test load a page of another origin; PIVORA_GUI_SYSTEM_PROGRAMS
// names a folder of stand-ins for the system's programs (the opener).

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/helper_programs.hpp"
#include "shell/gui/startup.hpp"

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  if (const char* url = std::getenv("PIVORA_GUI_START_URL")) options.start_url = url;
  options.allow_foreign_navigation = std::getenv("PIVORA_GUI_ALLOW_FOREIGN") != nullptr;
  if (const char* dir = std::getenv("PIVORA_GUI_SYSTEM_PROGRAMS"))
    pv::replace_system_folders_for_tests(pv::SystemFolders{{dir}, {}});
  options.dispatch = [](const pv::AppHandlePtr& app, const pv::PV&, const std::string& name,
                        pv::Json args, pv::ReplyPtr reply) {
    static std::mutex m;
    static std::map<std::string, pv::ReplyPtr> held;
    if (name == "echo") return reply->ok(std::move(args));
    if (name == "fail") return reply->error(args.value("text", std::string("fail")));
    if (name == "emit") {
      app->emit(pv::PV_CHANNEL, std::move(args));
      return reply->ok(nullptr);
    }
    if (name == "report") {
      std::lock_guard<std::mutex> lock(m);
      if (const char* path = std::getenv("PIVORA_GUI_REPORT")) {
        std::ofstream(path, std::ios::app) << pv::json_dump(args) << "\n";
      }
      return reply->ok(nullptr);
    }
    if (name == "heap_in_use") {
      const struct mallinfo2 m = mallinfo2();
      return reply->ok(m.uordblks + m.hblkhd);
    }
    if (name == "hold") {
      std::lock_guard<std::mutex> lock(m);
      held[args.value("tag", std::string())] = std::move(reply);
      return;
    }
    if (name == "release") {
      pv::ReplyPtr waiting;
      {
        std::lock_guard<std::mutex> lock(m);
        auto it = held.find(args.value("tag", std::string()));
        if (it != held.end()) {
          waiting = std::move(it->second);
          held.erase(it);
        }
      }
      if (waiting) waiting->ok(args.value("value", pv::Json()));
      return reply->ok(waiting != nullptr);
    }
    if (name == "flood") {
      for (int i = 0; i < args.value("threads", 1); ++i)
        std::thread([app] {
          // About as fast as a streamed answer, without end.
          for (long n = 0;; ++n) {
            app->emit(pv::PV_CHANNEL, pv::Json{{"type", "flood"}, {"n", n}});
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }).detach();
      return reply->ok(nullptr);
    }
    if (name == "quit") {
      app->exit(0);
      return reply->ok(nullptr);
    }
    if (name == "get_state") return reply->ok(pv::Json{{"activated", false}});
    reply->error("未知命令: " + name);
  };
  return pv::run(std::move(options));
}
