#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_texts.hpp"
#include "agent/notices.hpp"
#include "fakes/recording_sink.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"
#include "tool_impls/paths.hpp"

namespace {

using pv::Json;

TEST(ClaimsCompletion, PhrasesAndPromises) {
  struct Case {
    std::string text;
    bool claim;
  };
  const std::vector<Case> cases = {
      {"我已完成了文件的整理", true},
      {"搞定!", true},
      {"已为你打开浏览器", true},
      {"已完成一半,我来继续", false},  // a promise exempts it
      {"稍等,已保存草稿", false},
      {"完成", false},  // no phrase matches
      {"", false},
      {"已 完成", false},  // byte-exact, no trimming inside
  };
  for (const auto& c : cases) EXPECT_EQ(pv::claims_completion(c.text), c.claim) << c.text;
}

TEST(NeedsStrongModel, KeywordsImagesAndLength) {
  struct Case {
    std::string text;
    bool images;
    bool strong;
  };
  const std::vector<Case> cases = {
      {"please REFACTOR this", false, true},  // lower-cased before the test
      {"帮我做一份周报", false, true},
      {"打开微信", false, false},
      {std::string(120, 'a'), false, false},
      {std::string(121, 'a'), false, true},
      {[] {
         std::string s;
         for (int i = 0; i < 121; ++i) s += "好";
         return s;
       }(),
       false, true},  // characters, not bytes
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "好";
         return s;
       }(),
       false, false},
      {"hi", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pv::needs_strong_model(c.text, c.images), c.strong) << c.text.substr(0, 30);
}

std::vector<std::string> urls(const pvtest::RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.of_type("source")) out.push_back(e["url"]);
  return out;
}

TEST(EmitToolOutputs, WebAddresses) {
  struct Case {
    const char* name;
    std::string result;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"duplicate found before trimming",
       "见 https://a.cn/x, 以及 https://a.cn/x 还有",
       {"https://a.cn/x", "https://a.cn/x"}},
      {"trailing punctuation",
       "来源:\nhttps://b.cn/p。】 and http://c.cn/q. end https://d.cn/(x)",
       {"https://b.cn/p", "http://c.cn/q.", "https://d.cn/(x"}},
      {"ideographic space splits",
       "https://e.cn/1\u3000https://e.cn/2",
       {"https://e.cn/1", "https://e.cn/2"}},
      {"bare scheme and capitals", "http:// HTTPS://f.cn https:/g.cn", {"http://"}},
      {"seven at most",
       "http://1.cn http://2.cn http://3.cn http://4.cn http://5.cn http://6.cn http://7.cn "
       "http://8.cn http://9.cn",
       {"http://1.cn", "http://2.cn", "http://3.cn", "http://4.cn", "http://5.cn", "http://6.cn",
        "http://7.cn"}},
  };
  for (const auto& c : cases) {
    for (const char* tool : {"web_search", "web_fetch"}) {
      pvtest::RecordingSink sink;
      pv::emit_tool_outputs(tool, Json::object(), c.result, sink);
      EXPECT_EQ(urls(sink), c.sent) << c.name << " / " << tool;
      EXPECT_EQ(sink.events().size(), c.sent.size());
    }
  }
  pvtest::RecordingSink sink;
  pv::emit_tool_outputs("read_file", Json::object(), "http://x.cn", sink);
  EXPECT_TRUE(sink.events().empty());
}

TEST(EmitToolOutputs, FilesAndScreenshots) {
  pvtest::TempHome home;
  struct Case {
    const char* tool;
    Json args;
    std::string result;
    std::vector<Json> sent;
  };
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "~/Desktop/报告.md"}},
       "ok",
       {{{"type", "output"},
         {"kind", "file"},
         {"path", pv::resolve_path("~/Desktop/报告.md")},
         {"label", "报告.md"}}}},
      {"edit_file",
       {{"path", "C:\\x\\a.txt"}},
       "ok",
       {{{"type", "output"},
         {"kind", "file"},
         {"path", pv::resolve_path("C:\\x\\a.txt")},
         {"label", "C:\\x\\a.txt"}}}},
      {"write_file",
       {{"path", "/tmp/dir/"}},
       "ok",
       {{{"type", "output"}, {"kind", "file"}, {"path", "/tmp/dir/"}, {"label", ""}}}},
      {"write_file", {{"path", 3}}, "ok", {}},
      {"write_file", Json::object(), "ok", {}},
      {"screenshot",
       Json::object(),
       "截图已保存: /tmp/s.png \nmore",
       {{{"type", "output"}, {"kind", "image"}, {"path", "/tmp/s.png"}, {"label", "截图"}}}},
      {"screenshot", Json::object(), "截图失败", {}},
      {"Write_file", {{"path", "/a"}}, "ok", {}},
  };
  for (const auto& c : cases) {
    pvtest::RecordingSink sink;
    pv::emit_tool_outputs(c.tool, c.args, c.result, sink);
    EXPECT_EQ(sink.events(), c.sent) << c.tool << " " << c.args.dump();
  }
}

TEST(ApplyUpdatePlan, ReplacesPlanSavesAndAnnounces) {
  pvtest::TempHome home;
  pv::Session session{"s42", "t", "", {}, {{"旧步骤", "done"}}};
  pvtest::RecordingSink sink;

  const Json args = Json::parse(
      R"({"steps": ["查资料", {"text": "写报告", "status": "done"}, {"text": ""}, 7,
                    {"text": "空状态", "status": ""}, {"text": "数字状态", "status": 3}]})");
  const std::string answer = pv::apply_update_plan(session, args, sink);
  EXPECT_EQ(answer, "计划已更新(1/4 完成)。继续执行,完成一步就再调用 update_plan 把它标 done。");
  const std::vector<pv::PlanStep> expected{
      {"查资料", "pending"}, {"写报告", "done"}, {"空状态", ""}, {"数字状态", "pending"}};
  EXPECT_EQ(session.plan, expected);
  const auto stored = pv::load_session("s42");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->plan, expected);
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(
      pv::json_dump(sink.events()[0]),
      R"({"steps":[{"status":"pending","text":"查资料"},{"status":"done","text":"写报告"},)"
      R"({"status":"","text":"空状态"},{"status":"pending","text":"数字状态"}],"type":"plan"})");
}

TEST(ApplyUpdatePlan, NoUsableStepsChangesNothing) {
  pvtest::TempHome home;
  for (const Json& args :
       {Json::parse(R"({"steps": []})"), Json::object(), Json::parse(R"({"steps": "a, b"})"),
        Json::parse(R"({"steps": [{"text": ""}, 1]})"), Json::array()}) {
    pv::Session session{"s7", "t", "", {}, {{"保留", "pending"}}};
    pvtest::RecordingSink sink;
    EXPECT_EQ(pv::apply_update_plan(session, args, sink), pv::PLAN_EMPTY_TEXT) << args.dump();
    EXPECT_EQ(session.plan.size(), 1u);
    EXPECT_TRUE(sink.events().empty());
    EXPECT_FALSE(pv::load_session("s7")) << "nothing saved";
  }
}

TEST(TaskEndText, ByStatus) {
  EXPECT_EQ(pv::task_end_text(pv::TaskStatus::Failed, "部分答案"), pv::TASK_FAILED_TEXT);
  EXPECT_EQ(pv::task_end_text(pv::TaskStatus::Stopped, "部分答案"), "(已停止)");
  EXPECT_EQ(pv::task_end_text(pv::TaskStatus::Completed, ""), "");
  EXPECT_EQ(pv::task_end_text(pv::TaskStatus::Completed, "答案"), "答案");
}

TEST(StreamEvents, PiecesGoOutUnchanged) {
  pvtest::RecordingSink sink;
  pv::emit_stream_event(sink, {pv::StreamEventKind::Text, " 你好\n"});
  pv::emit_stream_event(sink, {pv::StreamEventKind::Thinking, "想"});
  EXPECT_EQ(sink.events(), (std::vector<Json>{{{"type", "delta"}, {"text", " 你好\n"}},
                                              {{"type", "think"}, {"text", "想"}}}));
}

}  // namespace
