#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using pv::Msg;
using pv::Session;
namespace fs = std::filesystem;

Msg user(std::string text) {
  Msg m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}
Msg assistant(std::string text, std::vector<std::string> call_ids = {}) {
  Msg m;
  m.role = "assistant";
  m.content = std::move(text);
  for (auto& id : call_ids) m.tool_calls.push_back({id, "read_file", "{}"});
  return m;
}
Msg tool(std::string id, std::string text = "ok") {
  Msg m;
  m.role = "tool";
  m.content = std::move(text);
  m.tool_call_id = std::move(id);
  return m;
}

Session session(std::string id, std::string title, std::vector<Msg> msgs = {}) {
  return Session{std::move(id), std::move(title), "2024-05-06 20:13", std::move(msgs), {}};
}

class SessionStore : public ::testing::Test {
 protected:
  std::string dir() const { return home_.data() + "/sessions"; }
  std::string file(const std::string& id) const { return dir() + "/" + id + ".json"; }
  void store_raw(const std::string& name, const std::string& text) const {
    fs::create_directories(dir());
    pvtest::write_file(dir() + "/" + name, text);
  }
  void store(const Session& s, const std::string& name = "") const {
    store_raw(name.empty() ? s.id + ".json" : name, pv::write_session(s));
  }
  // Sets the last-write time to `ms` milliseconds since 1970.
  void set_mtime(const std::string& path, std::int64_t ms) const {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  std::int64_t mtime_ns(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  // Every path under the data folder.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.data()))
      out.insert(e.path().string());
    return out;
  }
  std::vector<std::string> ids(const std::vector<pv::SessionSummary>& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
  }
  // The order in which the folder listing gives the files.
  std::vector<std::string> listing_order() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir().c_str());
    while (const dirent* e = ::readdir(d)) out.push_back(e->d_name);
    ::closedir(d);
    return out;
  }

  // The kinds of the trace records written so far.
  std::vector<std::string> trace_kinds() const {
    std::vector<std::string> out;
    if (!pvtest::exists(home_.data() + "/trace.jsonl")) return out;
    std::istringstream in(pvtest::read_file(home_.data() + "/trace.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(pv::Json::parse(line)["kind"]);
    return out;
  }

  pvtest::TempHome home_;
};

TEST(SessionIds, Rule) {
  const std::pair<const char*, bool> cases[] = {
      {"s", true},        {"s0", true},   {"s1715000000000", true}, {"S1", false},
      {"s1a", false},     {" s1", false}, {"s1 ", false},           {"", false},
      {"1", false},       {"s-1", false}, {"s１２", false},         {"s1/../s2", false},
      {"s1.json", false}, {"ss1", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(pv::is_session_id(id), valid) << "'" << id << "'";
}

TEST_F(SessionStore, BadIdsTouchNoFile) {
  // Files that a loose id rule would find, each with a call to repair.
  const Session broken = session("s1", "t", {assistant("", {"c1"})});
  for (const char* name : {"S1.json", "s1a.json", " s1.json", "s１.json"}) store(broken, name);
  const auto before = tree();
  for (const char* id : {"S1", "s1a", " s1", "s１", "", "../sessions/s1"}) {
    EXPECT_FALSE(pv::load_session(id).has_value()) << id;
    pv::session_delete(id);
  }
  EXPECT_EQ(tree(), before);
  for (const char* name : {"S1.json", "s1a.json", " s1.json", "s１.json"})
    EXPECT_EQ(pvtest::read_file(dir() + "/" + name), pv::write_session(broken));
}

TEST_F(SessionStore, SaveUnderABadIdWritesNothing) {
  fs::create_directories(dir());
  const auto before = tree();
  for (const char* id : {"S1", "s1a", " s1", "", "s1/../../escaped", "../s1"})
    pv::save_session(session(id, "t", {user("hi")}));
  EXPECT_EQ(tree(), before);
}

TEST_F(SessionStore, SaveWritesTheFileFormPrivatelyAndLoadGivesItBack) {
  Session s = session("s", "标题", {user("你好\n世界"), assistant("好的")});
  s.plan = {{"a", "done"}};
  pv::save_session(s);
  ASSERT_TRUE(pvtest::exists(file("s")));
  EXPECT_EQ(pvtest::read_file(file("s")), pv::write_session(s));
  struct stat st {};
  ASSERT_EQ(::stat(file("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pv::load_session("s"), s);
  // Saving again replaces the whole file and leaves no temporary file behind.
  s.msgs.pop_back();
  pv::save_session(s);
  EXPECT_EQ(pvtest::read_file(file("s")), pv::write_session(s));
  EXPECT_EQ(listing_order().size(), 3u);  // ".", "..", "s.json"
}

// A file that is there but cannot be read is kept byte for byte, named in the error of the
// load, and listed with that error so that the user can delete it from the list.
TEST_F(SessionStore, UnreadableFilesAreKeptListedAsSuchAndCanBeDeleted) {
  const std::pair<const char*, std::string> cases[] = {
      {"s1", "{\"id\":\"s1\",\"title\":\"t\",\"created\":\"c\",\"msgs\":null}"},
      {"s2", "not json"},
      {"s3", "{\"id\":\"s3\",\"title\":\"\xff\",\"created\":\"c\"}"},
      {"s4", ""},
      {"s5", pv::write_session(session("s5", "t")) + "x"},  // one stray byte after the JSON
  };
  for (const auto& [id, text] : cases) {
    store_raw(std::string(id) + ".json", text);
    EXPECT_FALSE(pv::load_session(id).has_value()) << id;
    const auto read = pv::read_session(id);
    ASSERT_FALSE(read.ok()) << id;
    EXPECT_EQ(read.error().rfind("读不到会话文件 " + file(id) + ": ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find("已原样保留"), std::string::npos) << read.error();
    EXPECT_EQ(pvtest::read_file(file(id)), text) << id;
  }
  ASSERT_EQ(::mkfifo(file("s6").c_str(), 0600), 0);  // no regular file
  EXPECT_EQ(pv::read_session("s6").error(),
            "读不到会话文件 " + file("s6") +
                ": Invalid argument (os error "
                "22);这个文件已原样保留,没有写入。可以在侧栏删掉它,或新开一个对话");
  const auto missing = pv::read_session("s7");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  fs::create_directories(file("s8"));  // a folder with a session's name is not listed
  EXPECT_FALSE(pv::read_session("s8").ok());

  auto list = pv::sessions_list();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(ids(list), (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5", "s6"}));
  for (const auto& entry : list) {
    EXPECT_EQ(entry.unreadable, pv::read_session(entry.id).error()) << entry.id;
    EXPECT_EQ(entry.title, "");
    EXPECT_EQ(pv::session_summary_value(entry)["unreadable"], *entry.unreadable);
  }
  EXPECT_TRUE(pv::sessions_search("t").empty());
  for (const auto& entry : list) pv::session_delete(entry.id);
  EXPECT_TRUE(pv::sessions_list().empty());
}

// A copy of a session file under another name (renamed while its task saved on) is a session
// of its own: listed, loaded, saved and deleted under its file's name.
TEST_F(SessionStore, ASecondFileWithTheSameIdIsItsOwnEntry) {
  store(session("s1", "newer", {user("a"), user("b")}));
  store(session("s1", "older", {user("a")}), "s2.json");
  auto list = pv::sessions_list();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(ids(list), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(list[0].title, "newer");
  EXPECT_EQ(list[1].title, "older");
  auto copy = pv::load_session("s2");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->id, "s2");
  copy->msgs.push_back(user("c"));
  pv::save_session(*copy);
  EXPECT_EQ(pv::load_session("s1")->msgs.size(), 2u);
  pv::session_delete("s2");
  EXPECT_FALSE(pvtest::exists(file("s2")));
  EXPECT_EQ(ids(pv::sessions_list()), (std::vector<std::string>{"s1"}));
}

// Messages in a short notation: "u", "a:c1,c2" (assistant with calls), "t:c1" (tool answer),
// "R:c1" (repair message).
std::vector<Msg> parse_msgs(const std::string& notation) {
  std::vector<Msg> out;
  std::stringstream ss(notation);
  std::string item;
  while (std::getline(ss, item, ' ')) {
    if (item.empty()) continue;
    const char kind = item[0];
    std::vector<std::string> calls;
    if (item.size() == 2) calls.push_back("");
    if (item.size() > 2) {
      std::stringstream cs(item.substr(2));
      std::string c;
      while (std::getline(cs, c, ',')) calls.push_back(c);
    }
    if (kind == 'u') out.push_back(user("q"));
    if (kind == 'a') out.push_back(assistant("x", calls));
    if (kind == 't') out.push_back(tool(calls.at(0)));
    if (kind == 'R') out.push_back(tool(calls.at(0), std::string(pv::INTERRUPTED_TOOL_TEXT)));
  }
  return out;
}

TEST(SessionRepair, Order) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"three calls, only the second answered", "u a:c1,c2,c3 t:c2", "u a:c1,c2,c3 R:c1 R:c3 t:c2"},
      {"repairs come before later messages", "u a:c1 u a:c2 t:c2", "u a:c1 R:c1 u a:c2 t:c2"},
      {"same id in two assistant messages", "u a:c1 a:c1", "u a:c1 R:c1 a:c1"},
      {"same id twice in one message", "u a:c1,c1", "u a:c1,c1 R:c1 R:c1"},
      {"answer before the call counts", "t:c1 u a:c1", "t:c1 u a:c1"},
      {"empty id answered by an empty tool_call_id", "a:,c2 t:", "a:,c2 R:c2 t:"},
      {"nothing to repair", "u a:c1 t:c1 a", "u a:c1 t:c1 a"},
  };
  for (const auto& c : cases) {
    auto msgs = parse_msgs(c.in);
    // The empty-id notation: "a:,c2" gives calls "" and "c2".
    const auto expected = parse_msgs(c.out);
    const std::size_t added = pv::unanswered_tool_calls(msgs);
    EXPECT_EQ(msgs, expected) << c.name;
    EXPECT_EQ(added, expected.size() - parse_msgs(c.in).size()) << c.name;
  }
}

TEST(SessionRepair, RoleMustBeExact) {
  // Only "assistant" carries calls to answer and only "tool" answers them.
  std::vector<Msg> msgs = {assistant("x", {"c1"}), tool("c1")};
  msgs[0].role = "Assistant";
  msgs[1].role = "tool ";
  auto copy = msgs;
  EXPECT_EQ(pv::unanswered_tool_calls(msgs), 0u);
  EXPECT_EQ(msgs, copy);
  msgs[0].role = "assistant";
  EXPECT_EQ(pv::unanswered_tool_calls(msgs), 1u);
}

TEST_F(SessionStore, LoadRepairsAndRewritesTheFile) {
  store(session("s7", "t", parse_msgs("u a:c1,c2,c3 t:c2")));
  auto s = pv::load_session("s7");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->msgs, parse_msgs("u a:c1,c2,c3 R:c1 R:c3 t:c2"));
  auto on_disk = pv::session_from_json(pvtest::read_file(file("s7")));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->msgs, s->msgs);
}

TEST_F(SessionStore, LoadWithNothingToRepairLeavesTheFileUntouched) {
  // Written by hand with extra white space and an unknown key: a rewrite would show.
  const std::string text =
      "{ \"id\":\"s8\", \"title\":\"t\", \"created\":\"c\", \"extra\":1,"
      " \"msgs\":[[\"assistant\",\"x\",[[\"c1\",\"n\",\"{}\"]]],"
      " {\"role\":\"tool\",\"content\":\"r\",\"tool_call_id\":\"c1\"}] }\n";
  store_raw("s8.json", text);
  set_mtime(file("s8"), 1600000000123);
  const auto before = mtime_ns(file("s8"));
  ASSERT_TRUE(pv::load_session("s8").has_value());
  EXPECT_EQ(pvtest::read_file(file("s8")), text);
  EXPECT_EQ(mtime_ns(file("s8")), before);
}

TEST_F(SessionStore, ContentIdDecidesTheListedIdAndTheRepairedFile) {
  store(session("s20", "inner", parse_msgs("u a:c1")), "s10.json");
  const auto list = pv::sessions_list();
  ASSERT_EQ(ids(list), std::vector<std::string>{"s20"});
  EXPECT_EQ(list[0].count, 3u);
  // The repair went to the file of the content's id; the file it came from is unchanged.
  auto repaired = pv::session_from_json(pvtest::read_file(file("s20")));
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(repaired->msgs, parse_msgs("u a:c1 R:c1"));
  EXPECT_EQ(pvtest::read_file(file("s10")),
            pv::write_session(session("s20", "inner", parse_msgs("u a:c1"))));
}

TEST_F(SessionStore, RunningSessionIsRepairedInMemoryButNotOnDisk) {
  const Session s = session("s30", "running", parse_msgs("u a:c1"));
  store(s);
  const std::string text = pvtest::read_file(file("s30"));
  pv::register_running_session("s30");
  auto list = pv::sessions_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].count, 3u);  // counted with the repair message
  EXPECT_EQ(pv::sessions_search("running").size(), 1u);
  auto loaded = pv::load_session("s30");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->msgs, parse_msgs("u a:c1 R:c1"));
  EXPECT_EQ(pvtest::read_file(file("s30")), text);
  // Registrations are counted: one unregister of two keeps it running.
  pv::register_running_session("s30");
  pv::unregister_running_session("s30");
  ASSERT_TRUE(pv::load_session("s30").has_value());
  EXPECT_EQ(pvtest::read_file(file("s30")), text);

  pv::unregister_running_session("s30");
  ASSERT_TRUE(pv::load_session("s30").has_value());
  EXPECT_EQ(pv::session_from_json(pvtest::read_file(file("s30")))->msgs, parse_msgs("u a:c1 R:c1"));
}

// The search that moves the pictures of an older file out writes that file, though the user
// only searched: the conversation keeps its place in the list, and nothing of it is lost.
TEST_F(SessionStore, ASearchThatMovesPicturesOutKeepsTheSessionsPlace) {
  Msg asked = user("这张图里是什么");
  asked.images = {"data:image/png;base64," + std::string(2'000'000, 'Q')};
  store(session("s2", "旧图", {asked, assistant("一只狗")}));
  set_mtime(file("s2"), 1700000000000);
  store(session("s3", "新的", {user("后来的事")}));
  set_mtime(file("s3"), 1700000100000);
  ASSERT_EQ(ids(pv::sessions_list()), (std::vector<std::string>{"s3", "s2"}));

  EXPECT_EQ(ids(pv::sessions_search("一只狗")), (std::vector<std::string>{"s2"}));
  EXPECT_LT(pvtest::read_file(file("s2")).size(), 1000u) << "the pictures were moved out";
  EXPECT_EQ(mtime_ns(file("s2")), 1700000000000LL * 1000000);
  EXPECT_EQ(ids(pv::sessions_list()), (std::vector<std::string>{"s3", "s2"}));
  const auto loaded = pv::load_session("s2");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->msgs.at(0).images, asked.images);
  EXPECT_EQ(loaded->msgs.at(1).content, "一只狗");
}

TEST_F(SessionStore, ListGivesTheFiftyNewestWithTiesInListingOrder) {
  // 60 sessions with distinct times, then two more sharing the newest time.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "s" + std::to_string(100 + i);
    store(session(id, "t" + std::to_string(i), {user("q")}));
    set_mtime(file(id), 1700000000000 + i * 1000 + 7);
  }
  store(session("s900", "tie a"));
  store(session("s901", "tie b"));
  set_mtime(file("s900"), 1800000000000);
  set_mtime(file("s901"), 1800000000000);

  std::vector<std::string> expected;
  for (const auto& name : listing_order())
    if (name == "s900.json" || name == "s901.json") expected.push_back(name.substr(0, 4));
  for (int i = 59; expected.size() < 50; --i) expected.push_back("s" + std::to_string(100 + i));

  const auto list = pv::sessions_list();
  EXPECT_EQ(ids(list), expected);
  EXPECT_EQ(list.at(2).title, "t59");
  EXPECT_EQ(list.at(2).count, 1u);
  EXPECT_EQ(list.at(2).created, "2024-05-06 20:13");
}

TEST_F(SessionStore, ListSkipsFilesThatAreNoSessionsBeforeTakingFifty) {
  for (int i = 0; i < 52; ++i) {
    const std::string id = "s" + std::to_string(i);
    store(session(id, "t"));
    set_mtime(file(id), 1700000000000 + i * 1000);
  }
  // Newer than all of them, but none of them is listed.
  const std::pair<const char*, std::string> noise[] = {
      {"s98.json", "{broken"},
      {"s99.JSON", pv::write_session(session("s99", "caps"))},
      {"s97.txt", pv::write_session(session("s97", "txt"))},
      {"x96.json", pv::write_session(session("s96", "stem"))},
      {"s95", pv::write_session(session("s95", "no ending"))},
      {".s94.json.123-0-1.tmp", pv::write_session(session("s94", "temp"))},
  };
  for (const auto& [name, text] : noise) {
    store_raw(name, text);
    set_mtime(dir() + "/" + name, 1900000000000);
  }
  // The broken one is listed as unreadable, so that it can be deleted.
  std::vector<std::string> expected{"s98"};
  for (int i = 51; i >= 3; --i) expected.push_back("s" + std::to_string(i));
  EXPECT_EQ(ids(pv::sessions_list()), expected);
  EXPECT_EQ(pvtest::read_file(dir() + "/s98.json"), "{broken");
}

TEST_F(SessionStore, TimesBefore1970SortAsZero) {
  store(session("s1", "old"));
  store(session("s2", "epoch"));
  set_mtime(file("s1"), -5000);
  set_mtime(file("s2"), 0);
  std::vector<std::string> expected;
  for (const auto& name : listing_order())
    if (name == "s1.json" || name == "s2.json") expected.push_back(name.substr(0, 2));
  EXPECT_EQ(ids(pv::sessions_list()), expected);
}

TEST_F(SessionStore, MissingOrUnusableFolder) {
  EXPECT_TRUE(pv::sessions_list().empty());  // made on use, empty
  EXPECT_TRUE(fs::is_directory(dir()));
  fs::remove_all(dir());
  pvtest::write_file(dir(), "a file where the folder should be");
  EXPECT_TRUE(pv::sessions_list().empty());
  EXPECT_TRUE(pv::sessions_search("x").empty());
  pv::save_session(session("s1", "t"));
  EXPECT_EQ(pv::load_session("s1")->title, "t");  // the failed save is kept for the next one
  pv::session_delete("s1");
  EXPECT_FALSE(pv::load_session("s1").has_value());
  EXPECT_EQ(pvtest::read_file(dir()), "a file where the folder should be");
}

TEST_F(SessionStore, DeleteRemovesOnlyThatFile) {
  store(session("s1", "a"));
  store(session("s2", "b"));
  pv::session_delete("s1");
  pv::session_delete("s3");  // missing: nothing happens
  EXPECT_FALSE(pvtest::exists(file("s1")));
  EXPECT_TRUE(pvtest::exists(file("s2")));
}

// The folded messages go to their own file once per fold; an ordinary save writes the running
// part alone, and the page, search and deletion still see the whole conversation.
TEST_F(SessionStore, FoldedMessagesAreWrittenOncePerFold) {
  const std::string folded_file = dir() + "/s1.folded.jsonl";
  Session s = session("s1", "长对话", {user("[此前对话摘要]\n摘要"), user("新问题 kiwi")});
  for (int i = 0; i < 200; ++i) s.folded.push_back(tool("c", std::string(10000, 'x')));
  s.folded.insert(s.folded.begin(), user("最早的问题 mango"));
  pv::save_and_file_folded(s);
  EXPECT_TRUE(s.folded.empty());
  EXPECT_EQ(s.folded_part.count, 201u);
  EXPECT_EQ(s.folded_part.users, 1u);
  EXPECT_FALSE(s.folded_part.system_first);
  EXPECT_EQ(pvtest::read_file(folded_file).size(), s.folded_part.bytes);
  const std::int64_t folded_written = mtime_ns(folded_file);

  // A step's save: the session file holds the running part and the count, nothing folded.
  s.msgs.push_back(assistant(std::string(3000, 'a')));
  pv::save_session(s);
  const std::string text = pvtest::read_file(file("s1"));
  EXPECT_LT(text.size(), 4000u);
  EXPECT_EQ(text.find("mango"), std::string::npos);
  EXPECT_EQ(mtime_ns(folded_file), folded_written);

  // The next fold appends its messages after the ones before.
  s.folded.push_back(user("第二次折叠 papaya"));
  s.folded.push_back(assistant("好"));
  pv::save_and_file_folded(s);
  EXPECT_EQ(s.folded_part.count, 203u);
  EXPECT_EQ(s.folded_part.users, 2u);

  auto loaded = pv::load_session("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->folded_part, s.folded_part);
  EXPECT_EQ(pv::session_value(*loaded)["folded_count"], 203);
  auto all = pv::load_folded("s1");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 203u);
  EXPECT_EQ(all->front().content, "最早的问题 mango");
  EXPECT_EQ(all->at(201).content, "第二次折叠 papaya");
  for (const char* word : {"mango", "papaya", "kiwi"}) {
    const auto hits = pv::sessions_search(word);
    ASSERT_EQ(hits.size(), 1u) << word;
    EXPECT_NE(hits[0].snippet->find(word), std::string::npos) << word;
  }
  EXPECT_TRUE(pv::sessions_search("xxxxxxxx").empty()) << "tool results are not searched";

  pv::session_delete("s1");
  EXPECT_FALSE(pvtest::exists(folded_file));
  EXPECT_TRUE(pv::load_folded("s1")->empty());
}

// Files written before the folded file existed: without folded messages, and with them inline.
// They load, list and search as they did; the inline ones move to their own file at the next
// save of a task's session.
TEST_F(SessionStore, OlderFormsStillLoadListAndSearch) {
  store_raw(
      "s1.json",
      R"({"id":"s1","title":"旧的","created":"2024-01-01 10:00","msgs":[{"role":"user",)"
      R"("content":"旧问题 mango","tool_calls":[],"tool_call_id":"","images":[]}],"plan":[]})");
  Session inline_form = session("s2", "内联", {user("[此前对话摘要]\n摘要"), user("新问题")});
  inline_form.folded = {user("早先的 papaya"), assistant("答")};
  store(inline_form);
  ASSERT_NE(pvtest::read_file(file("s2")).find("\"folded\":["), std::string::npos);

  EXPECT_EQ(ids(pv::sessions_list()).size(), 2u);
  EXPECT_EQ(ids(pv::sessions_search("mango")), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(ids(pv::sessions_search("papaya")), (std::vector<std::string>{"s2"}));
  EXPECT_EQ(pv::load_session("s1")->msgs.at(0).content, "旧问题 mango");
  EXPECT_TRUE(pv::load_folded("s1")->empty());
  EXPECT_EQ(pv::session_value(*pv::load_session("s2"))["folded_count"], 2);
  EXPECT_EQ(*pv::load_folded("s2"), inline_form.folded);

  Session loaded = *pv::load_session("s2");
  pv::save_and_file_folded(loaded);
  EXPECT_EQ(pvtest::read_file(file("s2")).find("papaya"), std::string::npos);
  EXPECT_EQ(*pv::load_folded("s2"), inline_form.folded);
  EXPECT_EQ(ids(pv::sessions_search("papaya")), (std::vector<std::string>{"s2"}));
}

// A folded file that does not match its session file: bytes past the counted part (a fold
// whose session file was never written) are not read and are cut off by the next fold; a file
// shorter than counted (lost) is begun anew.
TEST_F(SessionStore, AFoldedFileOutOfStepWithItsSessionFile) {
  const std::string folded_file = dir() + "/s1.folded.jsonl";
  Session s = session("s1", "t", {user("现在")});
  s.folded = {user("一")};
  pv::save_and_file_folded(s);
  const std::string first = pvtest::read_file(folded_file);
  pvtest::write_file(folded_file, first + "{\"role\":\"user\",\"content\":\"没写完的");
  EXPECT_EQ(pv::load_folded("s1")->size(), 1u);
  s.folded = {user("二")};
  pv::save_and_file_folded(s);
  auto all = pv::load_folded("s1");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(1).content, "二");
  EXPECT_EQ(pvtest::read_file(folded_file).find("没写完"), std::string::npos);

  ::unlink(folded_file.c_str());
  EXPECT_TRUE(pv::load_folded("s1")->empty());
  s.folded = {user("三")};
  pv::save_and_file_folded(s);
  EXPECT_EQ(s.folded_part.count, 1u);
  EXPECT_EQ(pv::load_folded("s1")->at(0).content, "三");
}

// Pictures ride in no save and no listing: each is written once, to a file of its own in the
// session's picture folder, and a load puts it back in its message.
TEST_F(SessionStore, PicturesAreKeptOnceBesideTheSession) {
  const std::string big = "data:image/png;base64," + std::string(2'000'000, 'Q');
  Msg asked = user("这张图里是什么");
  asked.images = {big, "data:image/png;base64,AAAA"};
  Session s = session("s1", "看图", {asked, assistant("一只猫")});
  store(s);  // the older form: pictures inline
  ASSERT_GT(pvtest::read_file(file("s1")).size(), 2'000'000u);
  EXPECT_EQ(pv::load_session("s1")->msgs.at(0).images, asked.images);

  pv::save_session(*pv::load_session("s1"));
  const std::string folder = dir() + "/s1.pictures";
  std::vector<std::string> pictures;
  for (const auto& e : fs::directory_iterator(folder)) pictures.push_back(e.path().string());
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_LT(pvtest::read_file(file("s1")).size(), 1000u);
  std::vector<std::int64_t> written;
  for (const auto& p : pictures) written.push_back(mtime_ns(p));

  // A later save writes the session file alone; the folded part keeps its pictures too.
  s.msgs.push_back(user("再看一眼"));
  s.folded = {asked};
  pv::save_and_file_folded(s);
  for (std::size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(mtime_ns(pictures[i]), written[i]);
  EXPECT_EQ(pvtest::read_file(dir() + "/s1.folded.jsonl").find("QQQQ"), std::string::npos);
  EXPECT_EQ(pv::load_session("s1")->msgs.at(0).images, asked.images);
  EXPECT_EQ(pv::load_folded("s1")->at(0).images, asked.images);
  EXPECT_EQ(pv::sessions_list().at(0).count, 3u);
  EXPECT_TRUE(pv::sessions_search("QQQQ").empty());
  EXPECT_EQ(ids(pv::sessions_search("一只猫")), (std::vector<std::string>{"s1"}));

  // A picture whose file is gone is left out; nothing else is lost.
  for (const auto& p : pictures)
    if (pvtest::read_file(p).size() > 100) ::unlink(p.c_str());
  auto loaded = pv::load_session("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->msgs.at(0).images, (std::vector<std::string>{asked.images[1]}));
  EXPECT_EQ(loaded->msgs.size(), 3u);

  pv::session_delete("s1");
  EXPECT_FALSE(pvtest::exists(folder));

  // A search moves the pictures of a big file of the older form out, once.
  store(session("s2", "旧图", {asked, assistant("一只狗")}));
  EXPECT_EQ(ids(pv::sessions_search("一只狗")), (std::vector<std::string>{"s2"}));
  EXPECT_LT(pvtest::read_file(file("s2")).size(), 1000u);
  EXPECT_EQ(pv::load_session("s2")->msgs.at(0).images, asked.images);
}

TEST(SessionSnippet, AnchorsAtTheStoredCharacter) {
  std::string thirty;  // 30 characters, so the match is the 31st
  for (int i = 0; i < 30; ++i) thirty += static_cast<char>('a' + i % 26);
  std::string long_tail(100, 'z');
  struct Case {
    const char* name;
    std::string content;
    std::string needle;
    std::optional<std::string> snippet;
  };
  const std::string kelvin = "\u212A";  // lower-cases to ASCII "k": 3 bytes become 1
  const std::string i_dot = "\u0130";   // lower-cases to "i" + U+0307: 2 bytes become 3
  const std::string p25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
  const Case cases[] = {
      {"match at the 31st character", thirty + "MATCH" + long_tail, "match",
       (thirty + "MATCH" + long_tail).substr(9, 80)},
      {"match at the 5th character", "abcdMATCH" + long_tail, "match",
       ("abcdMATCH" + long_tail).substr(0, 80)},
      {"short content", "xxMatchyy", "match", "xxMatchyy"},
      {"no match", "nothing here", "match", std::nullopt},
      {"Chinese counts characters, not bytes",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十目标后面", "目标",
       "十一二三四五六七八九十一二三四五六七八九十目标后面"},
      {"Kelvin signs before the match",
       kelvin + kelvin + kelvin + "abcdefghijklmnopqrstuvwxyzNEEDLE", "needle",
       "fghijklmnopqrstuvwxyzNEEDLE"},
      {"capital I with dot before the match", i_dot + i_dot + "abcdefghijklmnopqrstuvwxyzNEEDLE",
       "needle", "fghijklmnopqrstuvwxyzNEEDLE"},
      {"match inside the expansion of a Kelvin sign", p25 + "ab" + kelvin + "ey", "key",
       p25.substr(6) + "ab" + kelvin + "ey"},
      {"match starting on the combining dot of I", p25 + "abc" + i_dot + "x", "\u0307x",
       p25.substr(7) + "abc" + i_dot + "x"},
      {"final sigma is lower-cased in context", "\u039f\u0394\u039f\u03a3",
       "\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"},
      {"final sigma does not match a medial one", "\u039f\u0394\u039f\u03a3",
       "\u03bf\u03b4\u03bf\u03c3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::message_snippet(c.content, c.needle), c.snippet) << c.name;
  }
  // The anchor is the character whose lower-case form starts the match: with 25 Kelvin signs
  // in front, the snippet begins with the last 21 of them.
  std::string many;
  for (int i = 0; i < 25; ++i) many += kelvin;
  EXPECT_EQ(pv::message_snippet(many + "NEEDLE", "needle"),
            std::optional<std::string>(many.substr(4 * 3) + "NEEDLE"));
  EXPECT_EQ(pv::message_snippet(many + "NEEDLE", "kneedle"),
            std::optional<std::string>(many.substr(3 * 3) + "NEEDLE"));
}

TEST_F(SessionStore, SearchFindsTitlesAndMessagesButNotToolResults) {
  store(session("s1", "Quarterly REPORT", {user("nothing"), assistant("here")}));
  store(
      session("s2", "plain", {tool("c", "report in a tool result"), user("the report is ready")}));
  store(session("s3", "other", {tool("c", "report only in a tool result")}));
  store(session("s4", "other", {assistant("no"), user("[系统校验] report check")}));
  set_mtime(file("s1"), 4000);
  set_mtime(file("s2"), 3000);
  set_mtime(file("s3"), 2000);
  set_mtime(file("s4"), 1000);

  const auto hits = pv::sessions_search("  RePort\u3000");
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"s1", "s2", "s4"}));
  EXPECT_EQ(hits[0].snippet, "");
  EXPECT_EQ(hits[1].snippet, "the report is ready");
  EXPECT_EQ(hits[2].snippet, "[系统校验] report check");
  EXPECT_EQ(hits[1].count, 2u);
  EXPECT_EQ(
      pv::json_dump(pv::session_summary_value(hits[0])),
      R"({"count":2,"created":"2024-05-06 20:13","id":"s1","snippet":"","title":"Quarterly REPORT"})");
  EXPECT_EQ(pv::json_dump(pv::session_summaries_json(pv::sessions_list())).find("snippet"),
            std::string::npos);
}

TEST_F(SessionStore, SearchFindsNonAsciiCaseAndTheFirstMessage) {
  store(session("s1", "t", {user("ПРИВЕТ мир"), assistant("привет снова")}));
  store(session("s2", "t", {user("Straße \u212Aelvin")}));
  const auto cyr = pv::sessions_search("привет");
  ASSERT_EQ(cyr.size(), 1u);
  EXPECT_EQ(cyr[0].snippet, "ПРИВЕТ мир");
  const auto kelvin = pv::sessions_search("KELVIN");
  ASSERT_EQ(kelvin.size(), 1u);
  EXPECT_EQ(kelvin[0].snippet, "Straße \u212Aelvin");
}

TEST_F(SessionStore, BlankQueryIsTheListAndHitsAreNotLimited) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = "s" + std::to_string(i);
    store(session(id, "会话 " + std::to_string(i), {user("共同的词 common")}));
    set_mtime(file(id), 1700000000000 + i);
  }
  EXPECT_EQ(pv::sessions_search(" \t\u3000 "), pv::sessions_list());
  EXPECT_EQ(pv::sessions_search("").size(), 50u);
  const auto all = pv::sessions_search("COMMON");
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().id, "s59");
  EXPECT_EQ(all.back().id, "s0");
  EXPECT_EQ(all.front().snippet, "共同的词 common");
}

TEST_F(SessionStore, SearchRepairsLikeTheListing) {
  store(session("s1", "needle", parse_msgs("u a:c1")));
  const auto hits = pv::sessions_search("needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].count, 3u);
  EXPECT_EQ(pv::session_from_json(pvtest::read_file(file("s1")))->msgs, parse_msgs("u a:c1 R:c1"));
}

TEST_F(SessionStore, SessionLockSerialisesWritersOfOneId) {
  std::atomic<bool> saved{false};
  std::thread other;
  {
    pv::SessionLock lock("s1");
    // The holder may load and save inside its lock.
    pv::save_session(session("s1", "holder"));
    ASSERT_TRUE(pv::load_session("s1").has_value());
    other = std::thread([&] {
      pv::save_session(session("s1", "other"));
      saved = true;
    });
    std::thread unrelated([] { pv::save_session(session("s2", "free")); });
    unrelated.join();  // another id is not held up
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(saved.load());
    EXPECT_EQ(pv::load_session("s1")->title, "holder");
  }
  other.join();
  EXPECT_EQ(pv::load_session("s1")->title, "other");
  EXPECT_EQ(pv::with_session_lock("s2", [] { return pv::load_session("s2")->title; }), "free");
}

TEST_F(SessionStore, ConcurrentSavesAndListingsLoseNoSavedMessage) {
  // A task keeps appending and saving while listings and searches run; the file always
  // holds a whole session and ends with every message.
  const std::string id = "s42";
  std::atomic<bool> done{false};
  std::thread task([&] {
    Session s = session(id, "task", {user("start")});
    pv::register_running_session(id);
    for (int i = 0; i < 150; ++i) {
      s.msgs.push_back(assistant("step " + std::to_string(i), {"c" + std::to_string(i)}));
      pv::save_session(s);
      s.msgs.push_back(tool("c" + std::to_string(i)));
      pv::save_session(s);
    }
    pv::unregister_running_session(id);
    done = true;
  });
  do {
    for (const auto& sum : pv::sessions_list()) EXPECT_EQ(sum.id, id);
    (void)pv::sessions_search("step");
  } while (!done);
  task.join();
  auto s = pv::load_session(id);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->msgs.size(), 301u);
  EXPECT_EQ(s->msgs.back().tool_call_id, "c149");
  for (const auto& m : s->msgs) EXPECT_NE(m.content, pv::INTERRUPTED_TOOL_TEXT);
}

// A file over the full-read limit whose head is a session and whose rest is a hole of zero
// bytes: read whole it would be invalid (and cost its size in memory).
TEST_F(SessionStore, BigFilesAreListedFromTheirHeadAndSearchedWhole) {
  std::string two_msgs;
  pv::write_msg(two_msgs, user("第一条"));
  pv::write_msg(two_msgs += ',', assistant("回答 needle"));
  struct Case {
    const char* id;
    std::string head;
    bool listed;
    std::uint64_t count;
    const char* created;
  };
  const std::string start =
      R"({"id":"s7","title":"大会话 Big","created":"2024-05-06 20:13","msgs":[)";
  // A message of Chinese text that the end of the head cuts inside a character.
  std::string cut =
      R"({"id":"s13","title":"大会话 Big","created":"c","msgs":[{"role":"user","content":")";
  cut += std::string(((1u << 20) - cut.size() - 1) % 3, 'a');
  while (cut.size() < (1u << 20) + 30) cut += "中";
  const Case cases[] = {
      {"s7", start + two_msgs + ",{\"role\":\"user\",\"cont", true, 2, "2024-05-06 20:13"},
      // Unknown keys before the list are skipped; the order of the three fields is free.
      {"s8", R"({"created":"c","x":[1,{"y":2}],"title":"大会话 Big","id":"s8","msgs":[)" + two_msgs,
       true, 2, "c"},
      {"s13", cut, true, 0, "c"},
      // The head must hold the three fields whole.
      {"s9", R"({"id":"s9","title":"大会话)", false, 0, ""},
      {"s10", R"({"id":"s10","msgs":[],"title":"大会话 Big","created":"c"})", false, 0, ""},
      {"s11", R"({"id":"s11","id":"s11","title":"t","created":"c","msgs":[)", false, 0, ""},
      {"s12", "[1,2,3]", false, 0, ""},
  };
  for (const auto& c : cases) {
    store_raw(std::string(c.id) + ".json", c.head);
    const int fd = ::open(file(c.id).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(pv::SESSION_FULL_READ_MAX + (1 << 20))), 0);
    ::close(fd);
  }
  store(session("s1", "small one", {user("needle")}));
  set_mtime(file("s1"), 1600000000000);

  // Those whose head is no session's are listed as unreadable.
  std::vector<pv::SessionSummary> expected;
  for (const auto& c : cases) {
    if (c.listed) {
      expected.push_back({c.id, "大会话 Big", c.created, c.count, std::nullopt});
    } else {
      pv::SessionSummary unreadable;
      unreadable.id = c.id;
      unreadable.unreadable =
          "读不到会话文件 " + file(c.id) +
          ": 开头不是有效的会话 JSON;这个文件已原样保留,没有写入。可以在侧栏删掉它,或新开一个对话";
      expected.push_back(unreadable);
    }
  }
  std::vector<pv::SessionSummary> list = pv::sessions_list();
  ASSERT_EQ(list.size(), expected.size() + 1);
  EXPECT_EQ(list.back().id, "s1");
  list.pop_back();
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.id > b.id; });
  EXPECT_EQ(list, expected);

  // A search reads a file whole, whatever its size: those cut off are no sessions, and one of
  // the older form with a big picture inline is found by the text after the picture.
  for (const auto& c : cases) ::unlink(file(c.id).c_str());
  Msg pictured = user("看这张图");
  pictured.images = {"data:image/png;base64," + std::string(pv::SESSION_FULL_READ_MAX, 'A')};
  store(session("s20", "图", {pictured, assistant("图里有 needle")}));
  EXPECT_EQ(ids(pv::sessions_search("needle")), (std::vector<std::string>{"s20", "s1"}));
  EXPECT_TRUE(pv::sessions_search("AAAA").empty()) << "pictures are not searched";
}

TEST_F(SessionStore, SavesOfARunningSessionReachItsObserver) {
  std::vector<std::pair<pv::SaveOutcome, std::string>> heard;
  pv::register_running_session(
      "s1", [&](pv::SaveOutcome o, const std::string& e) { heard.emplace_back(o, e); });
  Session s = session("s1", "t", {user("a")});
  pv::save_session(s);
  // A folder where the file should be: the write fails and the folder stays as it was.
  fs::create_directories(file("s1") + ".d");
  fs::remove(file("s1"));
  fs::rename(file("s1") + ".d", file("s1"));
  s.msgs.push_back(assistant("b"));
  pv::save_session(s);
  pv::save_session(s);
  EXPECT_TRUE(fs::is_directory(file("s1")));
  fs::remove(file("s1"));
  s.msgs.push_back(user("c"));
  pv::save_session(s);  // the next save writes everything
  EXPECT_EQ(pvtest::read_file(file("s1")), pv::write_session(s));
  EXPECT_EQ(listing_order().size(), 3u);  // no temporary file left behind
  pv::unregister_running_session("s1");
  pv::save_session(s);  // no longer running: nobody hears of it

  ASSERT_EQ(heard.size(), 4u);
  const pv::SaveOutcome outcomes[] = {pv::SaveOutcome::Saved, pv::SaveOutcome::Failed,
                                      pv::SaveOutcome::Failed, pv::SaveOutcome::Saved};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(heard[i].first, outcomes[i]) << i;
  EXPECT_FALSE(heard[1].second.empty());
  EXPECT_EQ(heard[3].second, "");
  EXPECT_EQ(trace_kinds(),
            (std::vector<std::string>{"session_save_failed", "session_save_failed"}));
}

TEST_F(SessionStore, ARunningSessionDeletedStaysDeletedUntilItsTaskEnds) {
  std::vector<pv::SaveOutcome> heard;
  Session s = session("s1", "t", {user("a")});
  pv::register_running_session("s1",
                               [&](pv::SaveOutcome o, const std::string&) { heard.push_back(o); });
  pv::save_session(s);
  store(session("s2", "other"));
  pv::session_delete("s1");
  s.msgs.push_back(assistant("b"));
  pv::save_session(s);
  pv::save_session(s);
  EXPECT_FALSE(pvtest::exists(file("s1")));
  EXPECT_EQ(ids(pv::sessions_list()), std::vector<std::string>{"s2"});
  EXPECT_EQ(heard, (std::vector<pv::SaveOutcome>{pv::SaveOutcome::Saved, pv::SaveOutcome::Dropped,
                                                 pv::SaveOutcome::Dropped}));
  EXPECT_EQ(trace_kinds(),
            (std::vector<std::string>{"session_deleted_while_running", "session_save_dropped",
                                      "session_save_dropped"}));
  // Deleting a session no task runs on marks nothing: a later task's saves go through.
  pv::session_delete("s2");
  pv::register_running_session("s2");
  pv::save_session(session("s2", "again"));
  pv::unregister_running_session("s2");
  EXPECT_TRUE(pvtest::exists(file("s2")));

  pv::unregister_running_session("s1");
  pv::save_session(s);  // a new task on that id starts afresh
  EXPECT_EQ(pv::load_session("s1"), s);
}

// A listing reads again only what changed since the last one, whoever changed it.
TEST_F(SessionStore, AListingSeesFilesChangedSinceTheLastOne) {
  store(session("s1", "甲", {user("q")}));
  store(session("s2", "乙"));
  set_mtime(file("s1"), 1700000000000);
  set_mtime(file("s2"), 1700000001000);
  ASSERT_EQ(ids(pv::sessions_list()), (std::vector<std::string>{"s2", "s1"}));
  // Rewritten in place by another program, same size, its time put back: the change time
  // still tells.
  {
    const std::string text = pv::write_session(session("s1", "丙", {user("q")}));
    const int fd = ::open(file("s1").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    set_mtime(file("s1"), 1700000000000);
  }
  pv::save_session(session("s2", "丁", {user("a"), assistant("b", {"c1"})}));
  pv::session_delete("s3");
  store(session("s3", "戊"));
  set_mtime(file("s3"), 1600000000000);
  const auto list = pv::sessions_list();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"s2", "s1", "s3"}));
  EXPECT_EQ(list[0].title, "丁");
  EXPECT_EQ(list[0].count, 3u);  // the open call repaired, on disk too
  EXPECT_EQ(pv::session_from_json(pvtest::read_file(file("s2")))->msgs.size(), 3u);
  EXPECT_EQ(list[1].title, "丙");
  EXPECT_EQ(list[2].title, "戊");
  fs::remove(file("s1"));
  EXPECT_EQ(ids(pv::sessions_list()), (std::vector<std::string>{"s2", "s3"}));
}

}  // namespace
