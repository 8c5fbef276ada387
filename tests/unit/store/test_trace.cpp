/*
 * Tests pv::trace_event, which appends one JSON record per line to trace.jsonl in the data folder
 * of a temporary home. Each test gets a fresh pvtest::TempHome through the Trace fixture, calls
 * trace_event, then reads the file back. The checks cover line count, key order, escaping,
 * timestamp shape, file mode and rotation into the ".1" file. They also check that a FIFO or a
 * non-folder data path lets the call return without writing. The last test runs many threads at
 * once to check that rotation happens once and that no record is lost or duplicated.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "store/trace.hpp"
#include "support/fifo.hpp"
#include "support/testkit.hpp"

namespace {

namespace fs = std::filesystem;

// Splits on '\n' and drops the separators, so "a\nb\n" gives two lines, with no empty third entry,
// and "" gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// "yyyy-MM-dd HH:mm", or empty when the clock could not be read.
bool is_clock_text(const std::string& ts) {
  if (ts.empty()) return true;
  const std::string shape = "dddd-dd-dd dd:dd";
  if (ts.size() != shape.size()) return false;
  // Each 'd' must be a digit and every other character must match exactly, so "1234-56-78 90:12"
  // passes even though it is no real date.
  for (std::size_t i = 0; i < ts.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != shape[i])
      return false;
  return true;
}

// Each test gets its own TempHome, so files never carry over from one test to the next.
class Trace : public ::testing::Test {
 protected:
  std::string path() const { return home_.data() + "/trace.jsonl"; }
  std::string old_path() const { return path() + ".1"; }
  pvtest::TempHome home_;
};

TEST_F(Trace, FirstRecordCreatesTheFileWithOneLine) {
  // The text holds a newline and non-ASCII characters, so the escaping and single-line output are
  // checked with the same record.
  pv::trace_event("user", {{"session", "s1"}, {"text", "整理\n文件"}, {"mode", "ask"}});
  const std::string text = pvtest::read_file(path());
  ASSERT_EQ(lines_of(text).size(), 1u);
  ASSERT_EQ(text.back(), '\n');
  // Keys come out sorted at both levels ("data", "kind", "ts" and "mode", "session", "text"), and
  // the newline inside text is escaped.
  const std::string head =
      R"({"data":{"mode":"ask","session":"s1","text":"整理\n文件"},"kind":"user","ts":")";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_EQ(text.substr(text.size() - 3), "\"}\n");
  // The timestamp is whatever lies between this head and the closing quote, brace and newline.
  EXPECT_TRUE(is_clock_text(text.substr(head.size(), text.size() - 3 - head.size()))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, RecordsStayOnOneLineWhateverTheirData) {
  const std::pair<pv::Json, std::string> cases[] = {
      {nullptr, R"("data":null)"},
      {"文本", R"("data":"文本")"},
      {42, R"("data":42)"},
      {pv::Json{{"b", 1}, {"a", "x\ny\t\"z\"\x01"}}, R"("data":{"a":"x\ny\t\"z\"\u0001","b":1})"},
  };
  // The kind itself holds a newline, so it must be escaped as well as the data.
  for (const auto& [data, expected] : cases) pv::trace_event("kind\nwith break", data);
  const auto lines = lines_of(pvtest::read_file(path()));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("{" + cases[i].second + ",\"kind\":\"kind\\nwith break\",\"ts\":", 0),
              0u)
        << lines[i];
    EXPECT_FALSE(pv::json_parse_lenient(lines[i]).is_discarded());
  }
}

TEST_F(Trace, RotatesOnlyWhenLargerThanTheLimit) {
  struct Case {
    std::uint64_t size;
    bool rotates;
  };
  // The limit lies between these sizes: a file of exactly 5'000'000 bytes is appended to, while
  // one more byte makes it move to ".1", replacing the older generation, before the record starts
  // a new file.
  for (const Case c : {Case{4'999'999, false}, Case{5'000'000, false}, Case{5'000'001, true}}) {
    const std::string filler(c.size, 'x');
    pvtest::write_file(path(), filler);
    pvtest::write_file(old_path(), "older generation\n");
    pv::trace_event("done", {{"status", "completed"}});
    const std::string current = pvtest::read_file(path());
    if (c.rotates) {
      EXPECT_EQ(pvtest::read_file(old_path()), filler) << c.size;
      EXPECT_EQ(lines_of(current).size(), 1u) << c.size;
      EXPECT_EQ(current.rfind("{\"data\":", 0), 0u);
    } else {
      EXPECT_EQ(pvtest::read_file(old_path()), "older generation\n") << c.size;
      EXPECT_EQ(current.substr(0, c.size), filler) << c.size;
      // These 9 characters are the opening of a record whose data is an object.
      EXPECT_EQ(current.substr(c.size, 9), "{\"data\":{") << c.size;
    }
  }
}

TEST_F(Trace, AFifoInPlaceOfTheFileIsIgnored) {
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  // Passes only if trace_event returns without blocking, which a plain open for writing on a FIFO
  // would do until a reader appears.
  EXPECT_TRUE(pvtest::returns_without_waiting_on_fifo(path(), [] {
    pv::trace_event("user", {{"text", "x"}});
  }));
}

TEST_F(Trace, UnwritableDataFolderIsIgnored) {
  fs::remove_all(home_.data());
  // The data folder's path now names a regular file, so nothing can be created inside it.
  pvtest::write_file(home_.data(), "not a folder");
  pv::trace_event("startup", {{"shortcut_skip", "x"}});  // returns, writes nothing
  EXPECT_EQ(pvtest::read_file(home_.data()), "not a folder");
}

TEST_F(Trace, ConcurrentRecordsAllArriveWithOneRotation) {
  // The file starts just over the limit and many callers start at once: exactly one of them
  // may rotate, so the older generation is the filler, whole, and every record is in the new
  // file. Repeated, since a second rotation only shows when callers meet in a narrow window.
  const std::string fill_line = R"({"data":0,"kind":"fill","ts":""})"
                                "\n";
  std::string filler;
  while (filler.size() <= pv::TRACE_ROTATE_BYTES) filler += fill_line;

  constexpr int THREADS = 8, PER_THREAD = 100, ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    pvtest::write_file(path(), filler);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([t, &start] {
        start.arrive_and_wait();
        for (int i = 0; i < PER_THREAD; ++i)
          pv::trace_event("tool_end", {{"thread", t}, {"i", i}, {"name", std::string(40, 'n')}});
      });
    for (auto& th : threads) th.join();

    // Had a second rotation happened, ".1" would hold new records instead of the untouched filler.
    ASSERT_EQ(pvtest::read_file(old_path()), filler) << "round " << round;
    std::vector<std::vector<bool>> seen(THREADS, std::vector<bool>(PER_THREAD, false));
    int records = 0;
    const std::string current = pvtest::read_file(path());
    for (const auto& line : lines_of(current)) {
      const auto v = pv::json_parse_lenient(line);
      ASSERT_TRUE(v.is_object()) << line;
      ASSERT_EQ(v["kind"], "tool_end");
      const int t = v["data"]["thread"], i = v["data"]["i"];
      // Together with the count below, this proves each (thread, i) pair appears exactly once.
      EXPECT_FALSE(seen[t][i]);
      seen[t][i] = true;
      ++records;
    }
    ASSERT_EQ(records, THREADS * PER_THREAD) << "round " << round;
    EXPECT_EQ(current.back(), '\n');
  }
}

}  // namespace
