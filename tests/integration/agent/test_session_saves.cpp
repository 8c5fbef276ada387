// The saves of a running task's session against the disk and the user: a session deleted while
// its task runs stays deleted, and a save that fails on a full disk is told to the page at once,
// leaves the old file as it was and is made good by the next save.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/agent_texts.hpp"
#include "fakes/agent_script.hpp"
#include "providers/provider_table.hpp"
#include "store/session_json.hpp"
#include "store/session_store.hpp"
#include "support/testkit.hpp"

namespace {

using pv::Json;
using pv::PermissionMode;
using pvtest::AgentHarness;
using pvtest::answer;
using pvtest::ApiStyle;
using pvtest::ScriptedCall;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// A call that waits for the user in ask mode, so the test can act while the task runs.
const ScriptedCall TRASH_OLD{"c1", "trash_path", R"({"path":"~/old.txt"})"};

std::size_t count_of(const Strings& list, const std::string& item) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

Strings names_in(const std::string& dir) {
  Strings out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionSaves, ASessionDeletedWhileItsTaskRunsStaysDeleted) {
  AgentHarness h(ApiStyle::OpenAi);
  h.script({answer(h.style, "", {TRASH_OLD}), answer(h.style, "好的,不删了。"),
            answer(h.style, "清理")});
  pvtest::write_file(h.home.home() + "/old.txt", "旧");
  h.start("把 old.txt 删掉", PermissionMode::Ask);
  ASSERT_TRUE(h.sink->wait_for("confirm"));
  ASSERT_TRUE(h.session().has_value());
  pv::session_delete("s1");  // the × in the list, while the task waits for the user
  pv::resolve_confirm(h.pv, "c1", false);
  h.join();

  EXPECT_EQ(h.sink->of_type("done").at(0)["status"], "completed");
  EXPECT_FALSE(pvtest::exists(pv::sessions_dir() + "/s1.json"));
  EXPECT_TRUE(pv::sessions_list().empty());
  // The tool result, the answer and the end: each save dropped and traced; no title stored.
  const Strings kinds = h.trace_kinds();
  EXPECT_EQ(count_of(kinds, "session_deleted_while_running"), 1u);
  EXPECT_EQ(count_of(kinds, "session_save_dropped"), 3u);
  EXPECT_TRUE(h.sink->of_type("title").empty());
  EXPECT_TRUE(h.sink->of_type("save_failed").empty());
}

// A session file that cannot be read holds the user's conversation: a task in it refuses, names
// the file, and leaves it byte for byte; the list shows it so that it can be deleted.
TEST(SessionSaves, ATaskInASessionWhoseFileCannotBeReadRefusesAndKeepsIt) {
  AgentHarness h(ApiStyle::OpenAi);
  h.script({answer(h.style, "不该有这次调用")});
  pv::Session s{"s1",
                "旧对话",
                "2025-01-01 10:00",
                {pv::new_msg("user", "第一条"), pv::new_msg("assistant", "回答")},
                {}};
  const std::string path = pv::sessions_dir() + "/s1.json";
  const std::string text = pv::write_session(s) + "x";  // one stray byte after the JSON
  pvtest::write_file(path, text);
  h.run("继续");

  EXPECT_EQ(h.event_types(), (Strings{"error", "done", "idle"}));
  const std::string error = h.sink->of_type("error").at(0)["text"];
  EXPECT_EQ(error.rfind("读不到会话文件 " + path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("这个文件已原样保留,没有写入"), std::string::npos) << error;
  EXPECT_EQ(h.sink->of_type("done").at(0)["status"], "failed");
  EXPECT_EQ(h.sink->of_type("done").at(0)["text"], error);
  EXPECT_TRUE(h.chat_requests().empty());
  EXPECT_EQ(pvtest::read_file(path), text);
  const auto list = pv::sessions_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "s1");
  EXPECT_EQ(list[0].unreadable, error);
}

// A 1 MiB tmpfs mounted over the sessions folder of the harness's home, for as long as the test
// runs.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = h.home.data() + "/sessions";
    fs::create_directories(dir_);
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a 1 MiB tmpfs for the full disk needs root";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a 1 MiB tmpfs (" << std::strerror(errno) << ")";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  AgentHarness h{ApiStyle::OpenAi};
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(FullDisk, AFailedSaveIsToldAtOnceKeepsTheOldFileAndIsRetried) {
  const std::string filler = dir_ + "/filler";
  pvtest::write_file(filler, std::string(700 << 10, 'x'));
  // The answer does not fit in what is left; the user's message did.
  const std::string big(400 << 10, 'a');
  h.script({answer(h.style, big, {TRASH_OLD}), answer(h.style, "好的,不删了。"),
            answer(h.style, "清理")});
  pvtest::write_file(h.home.home() + "/old.txt", "旧");
  h.start("把 old.txt 删掉", PermissionMode::Ask);
  ASSERT_TRUE(h.sink->wait_for("confirm"));

  // Told before the task went on to the call; the file still holds the last save whole.
  const Strings before = h.event_types();
  ASSERT_EQ(count_of(before, "save_failed"), 1u);
  EXPECT_LT(std::find(before.begin(), before.end(), "save_failed") - before.begin(),
            std::find(before.begin(), before.end(), "tool_start") - before.begin());
  const std::string text = h.sink->of_type("save_failed").at(0)["text"];
  const std::string head(pv::SAVE_FAILED_TEMPLATE.substr(0, pv::SAVE_FAILED_TEMPLATE.find("{}")));
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_GT(text.size(), pv::SAVE_FAILED_TEMPLATE.size()) << "no error text in: " << text;
  auto on_disk = pv::session_from_json(pvtest::read_file(dir_ + "/s1.json"));
  ASSERT_TRUE(on_disk.ok());
  ASSERT_EQ(on_disk->msgs.size(), 1u);
  EXPECT_EQ(on_disk->msgs[0].content, "把 old.txt 删掉");
  EXPECT_EQ(names_in(dir_), (Strings{"filler", "s1.json"}));  // no temporary file left

  fs::remove(filler);  // room again: the next save writes everything
  pv::resolve_confirm(h.pv, "c1", false);
  h.join();

  EXPECT_EQ(count_of(h.event_types(), "save_failed"), 1u);
  bool recovered = false;
  for (const auto& e : h.sink->of_type("status")) recovered |= e["text"] == pv::SAVE_RECOVERED_TEXT;
  EXPECT_TRUE(recovered);
  auto s = h.session();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->msgs.size(), 4u);
  EXPECT_EQ(s->msgs[1].content, big);
  EXPECT_EQ(s->msgs[2].tool_call_id, "c1");
  EXPECT_EQ(s->msgs[3].content, "好的,不删了。");
  EXPECT_GE(count_of(h.trace_kinds(), "session_save_failed"), 1u);
}

}  // namespace

namespace {

void fill_disk(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// A task whose saves all failed leaves its session in memory: reopened, the conversation shows
// it, and the next task continues it and writes it whole once there is room.
TEST_F(FullDisk, ASessionThatCouldNotBeSavedIsContinuedByTheNextTask) {
  h.script({answer(h.style, "第一个回答"), answer(h.style, "标题"), answer(h.style, "第二个回答"),
            answer(h.style, "第三个回答")});
  h.run("第一个问题");
  ASSERT_EQ(h.session()->msgs.size(), 2u);

  fill_disk(dir_ + "/filler");
  h.sink->clear();
  h.run("第二个问题");
  EXPECT_EQ(count_of(h.event_types(), "save_failed"), 1u);
  auto on_disk = pv::session_from_json(pvtest::read_file(dir_ + "/s1.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->msgs.size(), 2u);
  // What the page gets when it opens the conversation again.
  const auto shown = pv::load_session("s1");
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->msgs.size(), 4u);
  EXPECT_EQ(shown->msgs[3].content, "第二个回答");

  fs::remove(dir_ + "/filler");
  h.run("第三个问题");
  on_disk = pv::session_from_json(pvtest::read_file(dir_ + "/s1.json"));
  ASSERT_TRUE(on_disk.ok());
  Strings contents;
  for (const auto& m : on_disk->msgs) contents.push_back(m.content);
  EXPECT_EQ(contents, (Strings{"第一个问题", "第一个回答", "第二个问题", "第二个回答", "第三个问题",
                               "第三个回答"}));
  EXPECT_TRUE(pv::save_unsaved_sessions().empty());
}

// What could not be saved before the program quits is tried once more, and named when that
// fails too.
TEST_F(FullDisk, TheQuitPathSavesWhatIsLeftOrNamesIt) {
  h.script({answer(h.style, "回答"), answer(h.style, "标题")});
  fill_disk(dir_ + "/filler");
  h.run("问题");
  EXPECT_FALSE(pvtest::exists(dir_ + "/s1.json"));
  EXPECT_EQ(pv::save_unsaved_sessions(), (Strings{"s1"}));
  fs::remove(dir_ + "/filler");
  EXPECT_TRUE(pv::save_unsaved_sessions().empty());
  auto on_disk = pv::session_from_json(pvtest::read_file(dir_ + "/s1.json"));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->msgs.size(), 2u);
}

}  // namespace
