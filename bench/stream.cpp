// Streamed model call throughput: the two 60,000-delta streams (chat completions and Messages)
// replayed over loopback through stream_chat. Also prints two floors: the same bytes fetched
// with the HTTP client alone (transport), and the parser fed from memory (parsing alone).
//
// Usage: bench_stream [folder]  (the folder holds openai.sse, anthropic.sse and text.txt; without
// it they are generated once with node from ../shared/bench/sse_streams.mjs)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "figures.hpp"
#include "platform/http.hpp"
#include "providers/provider_table.hpp"
#include "providers/stream_chat.hpp"
#include "support/testkit.hpp"

namespace {

using pvbench::Clock;
using pvbench::median;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool generate(const std::string& dir) {
  const std::string script = std::string(PIVORA_SOURCE_DIR) + "/../shared/bench/sse_streams.mjs";
  const std::string js = "import('" + script +
                         "').then(m=>{const fs=require('fs');const b=m.buildBodies();"
                         "fs.writeFileSync('" +
                         dir +
                         "/openai.sse',b.openai);"
                         "fs.writeFileSync('" +
                         dir +
                         "/anthropic.sse',b.anthropic);"
                         "fs.writeFileSync('" +
                         dir + "/text.txt',b.text);})";
  const std::string cmd = "node -e \"" + js + "\"";
  return std::system(cmd.c_str()) == 0;
}

struct Figures {
  double seconds;
  bool text_ok;
};

constexpr int RUNS = 5;
constexpr std::size_t DELTAS = 60000;

}  // namespace

int main(int argc, char** argv) {
  pvtest::TempDir tmp;
  std::string dir = argc > 1 ? argv[1] : tmp.path();
  if (argc <= 1 && !generate(dir)) {
    std::fprintf(stderr, "cannot generate the streams with node\n");
    return 1;
  }
  const std::string text = slurp(dir + "/text.txt");
  std::printf("stream benchmark: %zu deltas per stream, %d runs each, medians; nproc %u\n", DELTAS,
              RUNS, std::thread::hardware_concurrency());

  pvtest::FakeProvider fake;
  pvtest::ScopedEnv env;
  env.set("PIVORA_ORIGIN_OPENAI", fake.origin()).set("PIVORA_ORIGIN_ANTHROPIC", fake.origin());

  struct Style {
    const char* name;
    const char* file;
    const char* provider;
    const char* path;
  } styles[] = {
      {"chat completions", "openai.sse", "openai", "/v1/chat/completions"},
      {"messages", "anthropic.sse", "anthropic", "/v1/messages"},
  };
  for (const auto& s : styles) {
    const std::string body = slurp(dir + "/" + s.file);
    pvtest::FakeReply reply;
    reply.body = body;
    reply.write_size = 16 * 1024;  // network-sized writes
    reply.gap = std::chrono::milliseconds(0);
    fake.script(s.path, {reply});
    const double mb = static_cast<double>(body.size()) / 1e6;

    std::vector<double> call_s, transport_s, parse_s;
    bool text_ok = true;
    for (int run = 0; run < RUNS; ++run) {
      std::atomic<bool> stop{false};
      std::size_t events = 0;
      const pv::AppConfig cfg{s.provider, "k", "bench-model", "", ""};
      const std::vector<pv::Msg> msgs{pv::Msg{"user", "go", {}, "", {}}};
      auto t0 = Clock::now();
      auto res =
          pv::stream_chat(cfg, msgs, {}, {}, stop, [&](const pv::StreamEvent&) { ++events; });
      call_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      text_ok = text_ok && res.ok() && res->text == text && events == DELTAS;

      pv::HttpRequest req;
      req.method = "POST";
      req.url = fake.origin() + s.path;
      req.body = "{}";
      std::size_t got = 0;
      req.on_piece = [&](std::string_view p) {
        got += p.size();
        return true;
      };
      t0 = Clock::now();
      const auto out = pv::http_send(req);
      transport_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      text_ok = text_ok && out.ok() && got == body.size();

      t0 = Clock::now();
      pv::SseStreamParser parser(pv::find_provider(s.provider)->anthropic_api,
                                 [&](const pv::StreamEvent&) {});
      for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
        parser.feed(std::string_view(body).substr(at, 16 * 1024));
      const auto parsed = parser.finish();
      parse_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      text_ok = text_ok && parsed.text == text;
    }
    const double c = median(call_s), t = median(transport_s), p = median(parse_s);
    std::printf(
        "%-17s %.2f MB: stream_chat %.1f ms, %.1f MB/s, %.0f deltas/s | transport alone %.1f ms "
        "(%.1f MB/s) | "
        "parser alone %.1f ms (%.0f deltas/s) | stream_chat / transport %.2f (goal <= 3) | text "
        "%s\n",
        s.name, mb, c * 1e3, mb / c, DELTAS / c, t * 1e3, mb / t, p * 1e3, DELTAS / p, c / t,
        text_ok ? "ok" : "MISMATCH");
  }
  return 0;
}
