#include <gtest/gtest.h>

#include <string>

#include "store/session_json.hpp"

namespace {

using pv::Msg;
using pv::PlanStep;
using pv::Session;
using pv::ToolCallOut;

Session rich_session() {
  Session s;
  s.id = "s1715000000000";
  s.title = "整理\"下载\"文件夹 \\ 第二步";
  s.created = "2024-05-06 20:13";
  Msg u;
  u.role = "user";
  u.content = "把 ~/Downloads 里的 PDF 移到 文档/\n\t完成后告诉我 😀";
  u.images = {"data:image/png;base64,iVBORw0KGgo=", ""};
  Msg a;
  a.role = "assistant";
  a.content = "";
  a.tool_calls = {{"call_1", "list_dir", R"({"path":"~/Downloads"})"},
                  {"call_2", "mcp__fs__move", "{\"from\":\"a\\\\b\"}"}};
  Msg t;
  t.role = "tool";
  t.content = std::string("bin\x01\x1f\x7f end", 11);
  t.tool_call_id = "call_1";
  t.error = "模型调用失败: HTTP 500 Internal Server Error: {\"error\":{}}";
  s.msgs = {u, a, t};
  s.plan = {{"列出文件", "done"}, {"移动 PDF", "in_progress"}};
  return s;
}

TEST(SessionFileForm, WritesEveryKeyInDeclaredOrderCompactly) {
  Session s;
  s.id = "s1";
  s.title = "t";
  s.created = "";
  Msg m;
  m.role = "assistant";
  m.content = "c";
  m.tool_calls = {{"i", "n", "{}"}};
  s.msgs = {m};
  s.plan = {{"x", "pending"}};
  EXPECT_EQ(pv::write_session(s),
            R"({"id":"s1","title":"t","created":"","msgs":[{"role":"assistant","content":"c",)"
            R"("tool_calls":[{"id":"i","name":"n","args_json":"{}"}],"tool_call_id":"",)"
            R"("images":[]}],"plan":[{"text":"x","status":"pending"}]})");
}

TEST(SessionFileForm, AFailedTasksErrorFollowsTheImagesOfItsMessage) {
  Session s{"s1", "t", "", {}, {}};
  Msg m;
  m.role = "user";
  m.content = "q";
  m.error = "模型调用失败: x";
  s.msgs = {m};
  const std::string file = pv::write_session(s);
  EXPECT_NE(file.find(R"("images":[],"error":"模型调用失败: x"})"), std::string::npos) << file;
  auto back = pv::session_from_json(file);
  ASSERT_TRUE(back.ok()) << file;
  EXPECT_EQ(back->msgs.at(0).error, m.error);
  EXPECT_EQ(pv::session_value(s)["msgs"][0]["error"], m.error);
}

// A stopped task's mark stands last in its message, only where it is set, and is a boolean.
TEST(SessionFileForm, AStoppedTasksMarkFollowsItsMessageAndReadsBack) {
  Session s{
      "s1", "t", "", {Msg{"user", "q", {}, "", {}}, Msg{"assistant", "半句", {}, "", {}}}, {}};
  s.msgs[1].stopped = true;
  const std::string file = pv::write_session(s);
  EXPECT_NE(file.find(R"("content":"q","tool_calls":[],"tool_call_id":"","images":[]},)"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find(R"("images":[],"stopped":true}])"), std::string::npos) << file;
  auto back = pv::session_from_json(file);
  ASSERT_TRUE(back.ok()) << file;
  EXPECT_FALSE(back->msgs.at(0).stopped);
  EXPECT_TRUE(back->msgs.at(1).stopped);
  const pv::Json value = pv::session_value(s);
  EXPECT_FALSE(value["msgs"][0].contains("stopped"));
  EXPECT_EQ(value["msgs"][1]["stopped"], true);

  std::string not_bool = file;
  not_bool.replace(not_bool.find("true"), 4, "\"yes\"");
  EXPECT_FALSE(pv::session_from_json(not_bool).ok()) << not_bool;
}

// The turns that compaction folded stand last in the file, only in a session that has them, and
// only under their key: inline in the older form, counted in the form the store writes now.
TEST(SessionFileForm, FoldedMessagesComeLastAndReadBack) {
  Session s{"s1", "t", "c", {Msg{"user", "[此前对话摘要]\n摘要", {}, "", {}}}, {}};
  EXPECT_EQ(pv::write_session(s).find("folded"), std::string::npos);
  EXPECT_FALSE(pv::session_value(s).contains("folded_count"));
  s.folded = {Msg{"user", "最早的问题", {}, "", {}},
              Msg{"assistant", "", {{"c1", "read_file", "{}"}}, "", {}},
              Msg{"tool", "内容", {}, "c1", {}}};
  const std::string file = pv::write_session(s);
  EXPECT_TRUE(file.ends_with(
      R"("plan":[],"folded":[{"role":"user","content":"最早的问题","tool_calls":[],"tool_call_id":"","images":[]},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"read_file","args_json":"{}"}],"tool_call_id":"","images":[]},)"
      R"({"role":"tool","content":"内容","tool_calls":[],"tool_call_id":"c1","images":[]}]})"))
      << file;
  auto back = pv::session_from_json(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  // The page gets the number, and the messages only when it asks for them.
  EXPECT_FALSE(pv::session_value(s).contains("folded"));
  EXPECT_EQ(pv::session_value(s)["folded_count"], 3);
  EXPECT_EQ(pv::folded_value(s.folded)[0]["content"], "最早的问题");
  EXPECT_FALSE(pv::session_from_json(R"(["s1","t","c",[],[],[]])").ok())
      << "no place in the array form";

  const pv::FoldedPart part{5, 1234, 2, true};
  const std::string stored =
      pv::write_session(s, part, [](const std::string&) { return std::optional<std::string>(); });
  EXPECT_TRUE(stored.ends_with(
      R"("plan":[],"folded_file":{"count":5,"bytes":1234,"users":2,"system_first":true}})"))
      << stored;
  back = pv::session_from_json(stored);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->folded_part, part);
  EXPECT_TRUE(back->folded.empty());
  EXPECT_EQ(pv::session_value(*back)["folded_count"], 5);
  for (const char* bad : {R"({"id":"s1","title":"t","created":"c","folded_file":{"count":1}})",
                          R"({"id":"s1","title":"t","created":"c","folded_file":{"count":-1,)"
                          R"("bytes":0,"users":0}})"})
    EXPECT_FALSE(pv::session_from_json(bad).ok()) << bad;
}

// A picture the store keeps in a file is written by that file's name, and read back as the mark
// and the name; one it does not name stays inline; a reader for search skips them all.
TEST(SessionFileForm, PicturesKeptInFilesAreWrittenByName) {
  Session s{
      "s1", "t", "c", {Msg{"user", "看图", {}, "", {"data:image/png;base64,AAAA", "data:x"}}}, {}};
  const pv::PictureNamer namer = [](const std::string& url) -> std::optional<std::string> {
    if (url == "data:x") return std::nullopt;
    return "n1";
  };
  const std::string file = pv::write_session(s, {}, namer);
  EXPECT_NE(file.find(R"("images":[{"file":"n1"},"data:x"])"), std::string::npos) << file;
  auto back = pv::session_from_json(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->msgs.at(0).images,
            (std::vector<std::string>{std::string(pv::PICTURE_FILE_MARK) + "n1", "data:x"}));
  auto texts = pv::session_text_from_json(file);
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(texts->msgs.at(0).content, "看图");
  EXPECT_TRUE(texts->msgs.at(0).images.empty());
  for (const char* bad : {R"({"id":"s","title":"t","created":"c","msgs":[{"role":"user",)"
                          R"("content":"","images":[{"name":"n1"}]}]})",
                          R"({"id":"s","title":"t","created":"c","msgs":[{"role":"user",)"
                          R"("content":"","images":[{"file":"a","file":"b"}]}]})"})
    EXPECT_FALSE(pv::session_from_json(bad).ok()) << bad;
}

TEST(SessionFileForm, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  std::vector<Case> cases = {
      {"\"", R"("\"")"},       {"\\", R"("\\")"},
      {"/", R"("/")"},         {"\x7f", "\"\x7f\""},
      {"\b", R"("\b")"},       {"\t", R"("\t")"},
      {"\n", R"("\n")"},       {"\f", R"("\f")"},
      {"\r", R"("\r")"},       {std::string(1, '\0'), R"("\u0000")"},
      {"\x1f", R"("\u001f")"}, {"\x1b", R"("\u001b")"},
      {"\x0b", R"("\u000b")"}, {"中文 ü é", "\"中文 ü é\""},
      {"😀", "\"😀\""},
  };
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", c);
    cases.push_back({std::string(1, static_cast<char>(c)), std::string("\"\\u00") + hex + "\""});
  }
  for (const auto& c : cases) {
    Session s{"s1", c.text, "", {}, {}};
    const std::string file = pv::write_session(s);
    EXPECT_EQ(file, R"({"id":"s1","title":)" + c.written + R"(,"created":"","msgs":[],"plan":[]})")
        << "char " << static_cast<int>(static_cast<unsigned char>(c.text[0]));
    auto back = pv::session_from_json(file);
    ASSERT_TRUE(back.ok()) << file;
    EXPECT_EQ(back->title, c.text);
  }
}

TEST(SessionFileForm, RoundTripsFieldByField) {
  const Session s = rich_session();
  auto back = pv::session_from_json(pv::write_session(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(pv::write_session(*back), pv::write_session(s));
}

TEST(SessionFileForm, InvalidUtf8InARecordIsWrittenAsReplacementAndReadsBack) {
  Session s{"s1", "ok", "", {}, {}};
  Msg t;
  t.role = "tool";
  t.content = "PNG\x89\xff\xfe end";
  s.msgs = {t};
  const std::string file = pv::write_session(s);
  auto back = pv::session_from_json(file);
  ASSERT_TRUE(back.ok()) << file;
  EXPECT_EQ(back->msgs.at(0).content, "PNG\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
}

struct ReadCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(SessionReading, StrictRules) {
  const std::string head = R"("id":"s1","title":"t","created":"c")";
  const std::string msg_ok = R"({"role":"user","content":"hi"})";
  const ReadCase cases[] = {
      {"required keys only", "{" + head + "}", true},
      {"empty texts allowed", R"({"id":"","title":"","created":""})", true},
      {"missing created", R"({"id":"s1","title":"t"})", false},
      {"title twice", "{" + head + R"(,"title":"u"})", false},
      {"known key twice through an escape", R"({"\u0069d":"s2",)" + head + "}", false},
      {"msgs twice", "{" + head + R"(,"msgs":[],"msgs":[]})", false},
      {"unknown key twice", "{" + head + R"(,"x":1,"x":{"y":[1,{"z":null}]}})", true},
      {"keys are case sensitive", R"({"ID":"s1","title":"t","created":"c"})", false},
      {"unknown nested array value", "{" + head + R"(,"extra":[[[]],{"a":[true,false,-1.5e3]}]})",
       true},
      {"msgs null", "{" + head + R"(,"msgs":null})", false},
      {"plan null", "{" + head + R"(,"plan":null})", false},
      {"title null", R"({"id":"s1","title":null,"created":"c"})", false},
      {"tool_call_id null",
       "{" + head + R"(,"msgs":[{"role":"tool","content":"","tool_call_id":null}]})", false},
      {"images null", "{" + head + R"(,"msgs":[{"role":"user","content":"","images":null}]})",
       false},
      {"image not a text", "{" + head + R"(,"msgs":[{"role":"user","content":"","images":[1]}]})",
       false},
      {"number for a text", R"({"id":1,"title":"t","created":"c"})", false},
      {"object for a list", "{" + head + R"(,"msgs":{}})", false},
      {"message without optional keys", "{" + head + ",\"msgs\":[" + msg_ok + "]}", true},
      {"message without content", "{" + head + R"(,"msgs":[{"role":"user"}]})", false},
      {"tool call without args_json",
       "{" + head +
           R"(,"msgs":[{"role":"assistant","content":"","tool_calls":[{"id":"a","name":"b"}]}]})",
       false},
      {"session array of three", R"(["s1","t","c"])", true},
      {"session array of five", R"(["s1","t","c",[],[]])", true},
      {"session array of two", R"(["s1","t"])", false},
      {"session array of six", R"(["s1","t","c",[],[],[]])", false},
      {"message array of two", "{" + head + R"(,"msgs":[["user","hi"]]})", true},
      {"message array of one", "{" + head + R"(,"msgs":[["user"]]})", false},
      {"message array of five", "{" + head + R"(,"msgs":[["user","hi",[],"",[]]]})", true},
      // A failed task's error stands only under its key, as the reasoning does.
      {"message array of six",
       "{" + head + R"(,"msgs":[["user","hi",[],"",[],"模型调用失败: x"]]})", false},
      {"message array of seven", "{" + head + R"(,"msgs":[["user","hi",[],"",[],"",""]]})", false},
      {"tool call array of three", "{" + head + R"(,"msgs":[["assistant","",[["i","n","{}"]]]]})",
       true},
      {"tool call array of two", "{" + head + R"(,"msgs":[["assistant","",[["i","n"]]]]})", false},
      {"plan step array of two", "{" + head + R"(,"plan":[["x","done"]]})", true},
      {"plan step array of three", "{" + head + R"(,"plan":[["x","done","y"]]})", false},
      {"string where a record goes", "{" + head + R"(,"msgs":["hi"]})", false},
      {"top-level string", R"("s1")", false},
      {"trailing line break", "{" + head + "}\n", true},
      {"surrounding white space", " \t\r\n{" + head + "} \n", true},
      {"second value after", "{" + head + "}{}", false},
      {"stray text after", "{" + head + "}x", false},
      {"comma before closing brace", "{" + head + ",}", false},
      {"comma before closing bracket", "{" + head + R"(,"msgs":[)" + msg_ok + ",]}", false},
      {"missing colon", R"({"id" "s1","title":"t","created":"c"})", false},
      {"unterminated string", R"({"id":"s1,"title":"t","created":"c"})", false},
      {"bad escape", R"({"id":"s\q1","title":"t","created":"c"})", false},
      {"raw control character in a text", "{\"id\":\"s\t1\",\"title\":\"t\",\"created\":\"c\"}",
       false},
      {"byte-order mark", "\xEF\xBB\xBF{" + head + "}", false},
      {"form feed is not white space", "\f{" + head + "}", false},
      {"invalid UTF-8", "{" + head + ",\"x\":\"\xff\"}", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::session_from_json(c.text).ok(), c.valid) << c.name << ": " << c.text;
  }
}

TEST(SessionReading, MissingDefaultsReadEmptyAndAreWrittenAgain) {
  auto s = pv::session_from_json(
      R"({"id":"s1","title":"t","created":"c","msgs":[{"role":"system","content":"x"}],)"
      R"("plan":[{"status":"whatever","text":"p"}]})");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->msgs.size(), 1u);
  EXPECT_EQ(s->msgs[0].role, "system");
  EXPECT_TRUE(s->msgs[0].tool_calls.empty());
  EXPECT_TRUE(s->msgs[0].images.empty());
  EXPECT_EQ(s->msgs[0].tool_call_id, "");
  EXPECT_EQ(s->plan.at(0).status, "whatever");
  EXPECT_EQ(
      pv::write_session(*s),
      R"({"id":"s1","title":"t","created":"c","msgs":[{"role":"system","content":"x",)"
      R"("tool_calls":[],"tool_call_id":"","images":[]}],"plan":[{"text":"p","status":"whatever"}]})");

  auto bare = pv::session_from_json(R"(["s2","","", [["user","hi"]]])");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(pv::write_session(*bare),
            R"({"id":"s2","title":"","created":"","msgs":[{"role":"user","content":"hi",)"
            R"("tool_calls":[],"tool_call_id":"","images":[]}],"plan":[]})");
}

// The reasoning of an answer is kept where it streamed one; files from before it still read.
TEST(SessionReading, ReasoningIsStoredOnlyWhereThereIsSome) {
  const std::string head = R"({"id":"s1","title":"t","created":"c","msgs":[)";
  const std::string call =
      R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"ls","args_json":"{}"}],)"
      R"("tool_call_id":"","images":[])";
  const std::string text =
      head + call +
      R"(,"reasoning":"先看看\n目录"},{"role":"user","content":"u","tool_calls":[],)"
      R"("tool_call_id":"","images":[]}],"plan":[]})";
  auto s = pv::session_from_json(text);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->msgs[0].reasoning, "先看看\n目录");
  EXPECT_EQ(s->msgs[1].reasoning, "");
  EXPECT_EQ(pv::write_session(*s), text);

  auto old = pv::session_from_json(head + call + "}]}");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->msgs[0].reasoning, "");
  EXPECT_EQ(pv::write_session(*old), head + call + R"(}],"plan":[]})");

  EXPECT_FALSE(pv::session_from_json(head + call + R"(,"reasoning":null}]})").ok());
  EXPECT_FALSE(pv::session_from_json(head + call + R"(,"reasoning":"a","reasoning":"b"}]})").ok());
}

TEST(SessionReading, ExtraKeysAreDroppedOnRewrite) {
  auto s = pv::session_from_json(R"({"x":{"deep":[1,2]},"id":"s1","title":"t","created":"c",)"
                                 R"("msgs":[{"role":"user","content":"a","mood":"ok"}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(pv::write_session(*s).find("mood"), std::string::npos);
  EXPECT_EQ(pv::write_session(*s).find("deep"), std::string::npos);
}

TEST(SessionReading, UnknownValuesNestedVeryDeeplyAreSkippedWithoutRecursion) {
  const std::size_t depth = 200000;
  std::string text = R"({"id":"s1","title":"t","created":"c","junk":)";
  text += std::string(depth, '[');
  text += std::string(depth, ']');
  text += "}";
  EXPECT_TRUE(pv::session_from_json(text).ok());
  // The same nesting left unclosed is invalid, not a crash.
  text.erase(text.size() - 2);
  EXPECT_FALSE(pv::session_from_json(text).ok());
}

TEST(SessionValueForm, KeysInByteOrderAndEmptyListsPresent) {
  Session s{"s1", "t", "c", {}, {}};
  Msg a;
  a.role = "assistant";
  a.content = "x";
  a.tool_calls = {{"i", "n", "{}"}};
  s.msgs = {a};
  EXPECT_EQ(pv::json_dump(pv::session_value(s)),
            R"({"created":"c","id":"s1","msgs":[{"content":"x","images":[],"role":"assistant",)"
            R"("tool_call_id":"","tool_calls":[{"args_json":"{}","id":"i","name":"n"}]}],)"
            R"("plan":[],"title":"t"})");
  EXPECT_EQ(pv::json_dump(pv::plan_to_value({{"a", "done"}, {"b", "pending"}})),
            R"([{"status":"done","text":"a"},{"status":"pending","text":"b"}])");
}

TEST(SessionValueForm, HoldsTheSameTextsAsTheRecord) {
  const Session s = rich_session();
  const pv::Json v = pv::session_value(s);
  EXPECT_EQ(v["title"], s.title);
  EXPECT_EQ(v["msgs"][0]["images"][1], "");
  EXPECT_EQ(v["msgs"][1]["tool_calls"][1]["args_json"], s.msgs[1].tool_calls[1].args_json);
  EXPECT_EQ(v["msgs"][2]["content"], s.msgs[2].content);
  EXPECT_EQ(v["plan"][1]["status"], "in_progress");
}

}  // namespace
