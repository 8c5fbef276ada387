// The program's own window, page and commands, with two test-only additions:
//  - PIVORA_GUI_DRIVER_FILE: a loopback HTTP driver. POST /eval runs its body as the body of an
//    async function in the page and answers {"ok":true,"value":…} or {"ok":false,"error":…};
//    the port is written to that file once the driver listens.
//  - PIVORA_GUI_FIRST_ANSWER: once the page has received the reply to its first program command,
//    the monotonic clock in nanoseconds is written to that file.

#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/gui/webview_window.hpp"
#include "shell/commands.hpp"
#include "shell/gui/startup.hpp"

namespace {

using pv::gui::on_ui_thread;

GtkWidget* g_view = nullptr;  // UI thread only

void write_file_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passes the answer on, then notes the time once the page has taken it: the outbox flushes
// on an idle callback queued before ours, and scripts run in the page in the order sent.
class FirstAnswer final : public pv::Reply {
 public:
  FirstAnswer(pv::ReplyPtr inner, std::string path) : inner_(std::move(inner)), path_(std::move(path)) {}
  void ok(pv::Json value) override {
    inner_->ok(std::move(value));
    noted();
  }
  void ok_ordered(pv::OrderedJson value) override {
    inner_->ok_ordered(std::move(value));
    noted();
  }
  void error(std::string text) override {
    inner_->error(std::move(text));
    noted();
  }

 private:
  void noted() {
    on_ui_thread([path = path_] {
      if (!g_view) return;
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(g_view), "0", -1, nullptr, nullptr, nullptr,
          [](GObject*, GAsyncResult*, gpointer p) {
            auto* path = static_cast<std::string*>(p);
            write_file_atomically(*path, std::to_string(monotonic_ns()) + "\n");
            delete path;
          },
          new std::string(path));
    });
  }
  pv::ReplyPtr inner_;
  std::string path_;
};

struct EvalJob {
  std::string body;
  std::promise<std::string> done;
};

std::string envelope_error(const std::string& text) {
  return pv::json_dump(pv::Json{{"ok", false}, {"error", text}});
}

void run_eval(std::shared_ptr<EvalJob> job) {
  on_ui_thread([job] {
    if (!g_view) return job->done.set_value(envelope_error("no page"));
    auto* held = new std::shared_ptr<EvalJob>(job);
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(g_view), job->body.c_str(), static_cast<gssize>(job->body.size()), nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::shared_ptr<EvalJob>> held(static_cast<std::shared_ptr<EvalJob>*>(p));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &err);
          if (!value) {
            (*held)->done.set_value(envelope_error(err ? err->message : "failed"));
            if (err) g_error_free(err);
            return;
          }
          std::string json = "null";
          if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
          (*held)->done.set_value(R"({"ok":true,"value":)" + json + "}");
        },
        held);
  });
}

void start_driver(const std::string& port_file) {
  std::thread([port_file] {
    httplib::Server server;
    server.Post("/eval", [](const httplib::Request& req, httplib::Response& res) {
      auto job = std::make_shared<EvalJob>();
      job->body = req.body;
      auto answer = job->done.get_future();
      run_eval(job);
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return res.set_content(envelope_error("the page did not answer within 60 s"),
                               "application/json");
      res.set_content(answer.get(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::exit(3);
    write_file_atomically(port_file, std::to_string(port) + "\n");
    server.listen_after_bind();
  }).detach();
}

}  // namespace

int main() {
  pv::AppRunOptions options;
  options.assets = pv::embedded_assets();
  pv::CommandHandler commands = pv::make_command_handler();
  const char* first = std::getenv("PIVORA_GUI_FIRST_ANSWER");
  auto answered = std::make_shared<std::atomic<bool>>(false);
  options.dispatch = [commands, first = std::string(first ? first : ""), answered](
                         const pv::AppHandlePtr& app, const pv::PV& pv, const std::string& name,
                         pv::Json args, pv::ReplyPtr reply) {
    if (!first.empty() && !answered->exchange(true))
      reply = std::make_shared<FirstAnswer>(std::move(reply), first);
    commands(app, pv, name, std::move(args), std::move(reply));
  };
  const char* driver = std::getenv("PIVORA_GUI_DRIVER_FILE");
  options.on_window = [driver = std::string(driver ? driver : "")](pv::gui::WebviewWindow& w) {
    g_view = w.web_view();
    g_signal_connect(w.gtk_window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_view = nullptr; }),
                     nullptr);
    if (!driver.empty()) start_driver(driver);
  };
  return pv::run(std::move(options));
}
