#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_texts.hpp"
#include "agent/compaction.hpp"

namespace {

using pv::Msg;

constexpr std::size_t SMALL = 100;

// n messages whose sizes add up past the trigger, the first one holding the bulk, so that what is
// kept is small; `tools` lists the indexes of tool results.
std::vector<Msg> big_session(std::size_t n, std::vector<std::size_t> tools = {}) {
  std::vector<Msg> msgs;
  for (std::size_t i = 0; i < n; ++i)
    msgs.push_back(Msg{i % 2 ? "assistant" : "user", std::string(SMALL, 'a'), {}, "", {}});
  msgs[0].content.assign(pv::COMPACT_TRIGGER_BYTES, 'a');
  for (auto t : tools) msgs[t].role = "tool";
  return msgs;
}

// n messages of the same size adding up past the trigger: sixteen of them are past half of it.
std::vector<Msg> even_session(std::size_t n, std::vector<std::size_t> tools = {}) {
  std::vector<Msg> msgs = big_session(n, tools);
  for (auto& m : msgs) m.content.assign(pv::COMPACT_TRIGGER_BYTES / n + 1, 'a');
  return msgs;
}

std::size_t kept_bytes(const std::vector<Msg>& msgs, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < msgs.size(); ++i)
    n += msgs[i].content.size() + pv::COMPACT_MSG_OVERHEAD;
  return n;
}

TEST(CompactionSplit, ThresholdsAndToolBoundaries) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::size_t split;
  };
  std::vector<Msg> twenty = big_session(20);
  twenty[0].content = std::string(1'000'000, 'x');
  std::vector<Msg> small(21, Msg{"user", "", {}, "", {}});
  std::vector<Msg> just_below = big_session(21);
  just_below[0].content.resize(just_below[0].content.size() -
                               (kept_bytes(just_below, 0) - (pv::COMPACT_TRIGGER_BYTES - 1)));
  std::vector<Msg> at_trigger = just_below;
  at_trigger[0].content += "a";
  std::vector<Msg> last_alone = big_session(21);
  last_alone[20].content.assign(pv::COMPACT_KEPT_MAX_BYTES, 'a');

  const std::vector<Case> cases = {
      {"20 messages never", twenty, 0},
      {"21 small messages", small, 0},
      {"one byte below the trigger", just_below, 0},
      {"at the trigger", at_trigger, 5},
      {"kept part moves back past tool results", big_session(30, {13, 14}), 12},
      {"tool results down to index 1: give up", big_session(21, {1, 2, 3, 4, 5}), 0},
      {"fewer than four to fold", big_session(21, {3, 4, 5}), 0},
      {"exactly four to fold", big_session(21, {5}), 4},
      // Sixteen messages of 11.5 KB are past half the trigger: ten of them are not.
      {"big kept messages: fewer are kept", even_session(21), 11},
      {"a call goes with its results", even_session(21, {10, 11, 12}), 13},
      {"a last message past half alone folds too", last_alone, 21},
  };
  for (const auto& c : cases) {
    const std::size_t split = pv::compaction_split(c.msgs);
    EXPECT_EQ(split, c.split) << c.name;
    if (split > 0) {
      EXPECT_LT(kept_bytes(c.msgs, split), pv::COMPACT_KEPT_MAX_BYTES) << c.name;
    }
  }
}

// Turns of three big file reads, one a step: each fold leaves room for several more turns, so the
// summary calls stay few (with sixteen messages kept, the kept part alone was past the trigger and
// nearly every step folded again).
TEST(CompactionSplit, BigToolResultsFoldRarely) {
  constexpr int TURNS = 8;
  constexpr std::size_t READ_BYTES = 83'000;
  std::vector<Msg> msgs;
  std::size_t folds = 0;
  const auto step = [&] {
    const std::size_t s = pv::compaction_split(msgs);
    if (s == 0) return;
    ++folds;
    msgs.erase(msgs.begin(), msgs.begin() + static_cast<std::ptrdiff_t>(s));
    msgs.insert(msgs.begin(), Msg{"user", std::string(2000, 's'), {}, "", {}});
    EXPECT_LT(kept_bytes(msgs, 0), pv::COMPACT_TRIGGER_BYTES / 2 + 2000 + pv::COMPACT_MSG_OVERHEAD);
  };
  for (int t = 0; t < TURNS; ++t) {
    msgs.push_back(Msg{"user", "读这三个文件", {}, "", {}});
    step();
    for (int k = 0; k < 3; ++k) {
      const std::string id = "c" + std::to_string(t) + std::to_string(k);
      msgs.push_back(Msg{"assistant", "", {{id, "read_file", "{}"}}, "", {}});
      msgs.push_back(Msg{"tool", std::string(READ_BYTES, 'r'), {}, id, {}});
      step();
    }
    msgs.push_back(Msg{"assistant", "读完了", {}, "", {}});
  }
  std::cout << "summary calls over " << TURNS << " turns: " << folds << "\n";
  EXPECT_LE(folds, 3u);  // 11 when sixteen messages were kept whatever their size
}

TEST(CompactionTranscript, LabelsAndCuts) {
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "长";
  std::string exact;
  for (int i = 0; i < 600; ++i) exact += "正";
  Msg call{"assistant", "", {{"c1", "read_file", "{\"path\":\"a\"}"}}, "", {}};
  const std::vector<Msg> msgs{{"user", long_text, {}, "", {"data:x"}},
                              call,
                              {"tool", "行一\n行二", {}, "c1", {}},
                              {"system", exact, {}, "", {}},
                              {"user", "not folded", {}, "", {}}};
  std::string first600;
  for (int i = 0; i < 600; ++i) first600 += "长";
  EXPECT_EQ(pv::compaction_transcript(msgs, 4),
            "用户: " + first600 + "\n皮沃: \n工具结果: 行一\n行二\n系统: " + exact + "\n");
}

TEST(CompactionTranscript, PastItsBudgetTheOldestLinesGoFirstAnEarlierSummaryStays) {
  const std::string summary = "用户: [此前对话摘要]\n早先的事\n";
  const std::string a = "用户: " + std::string(100, 'a') + "\n";
  const std::string b = "皮沃: " + std::string(100, 'b') + "\n";
  const std::string c = "用户: " + std::string(100, 'c') + "\n";
  const std::vector<Msg> with_summary{{"user", "[此前对话摘要]\n早先的事", {}, "", {}},
                                      {"user", std::string(100, 'a'), {}, "", {}},
                                      {"assistant", std::string(100, 'b'), {}, "", {}},
                                      {"user", std::string(100, 'c'), {}, "", {}},
                                      {"user", "not folded", {}, "", {}}};
  std::vector<Msg> without_summary = with_summary;
  without_summary.erase(without_summary.begin());
  struct Case {
    const char* name;
    const std::vector<Msg>& msgs;
    std::size_t split;
    std::size_t max_bytes;
    std::string want;
  } cases[] = {
      {"all fit", with_summary, 4, (summary + a + b + c).size(), summary + a + b + c},
      {"the oldest after the summary goes", with_summary, 4, (summary + b + c).size() + 10,
       summary + b + c},
      {"down to the newest", with_summary, 4, (summary + c).size(), summary + c},
      {"room for one line: the summary", with_summary, 4, c.size(), summary},
      {"no room at all", with_summary, 4, summary.size() - 1, ""},
      {"no summary: the oldest go", without_summary, 3, (b + c).size(), b + c},
      {"no summary, room for one line: the newest", without_summary, 3, c.size(), c},
  };
  for (const auto& t : cases)
    EXPECT_EQ(pv::compaction_transcript(t.msgs, t.split, t.max_bytes), t.want) << t.name;
}

TEST(CleanTitle, DropsQuotesStopsAndBreaks) {
  struct Case {
    std::string answer;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"「整理下载文件夹」。", "整理下载文件夹"},
      {"  \"周报\"  \n", "周报"},
      {"整理\n文件", "整理文件"},
      {"“弯引号”保留'单引号'", "“弯引号”保留'单引号'"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五",
       "一二三四五六七八九十一二三四五六七八九十"},
      {"。\n。\n", ""},
      {"「 标题 」", " 标题 "},  // trimmed first, so uncovered blanks stay
      {std::string("周\0报\x1b[31m\t\r末\x7f", 18), "周报[31m末\x7f"},  // C0 controls dropped
  };
  for (const auto& c : cases) EXPECT_EQ(pv::clean_title(c.answer), c.title) << c.answer;
}

}  // namespace
