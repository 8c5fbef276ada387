// The child-process runner with real children through /bin/bash: exit codes, pipes drained
// while the child runs, the time limit and the tree kill, background processes that keep the
// pipes open, and how a child starts (streams, environment, signals, descriptors).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "platform/process.hpp"
#include "support/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pv::ProcessCommand bash(const std::string& script) {
  return pv::ProcessCommand{"/bin/bash", {"-c", script}, "", {}};
}

pv::ProcessOutcome run_ok(const pv::ProcessCommand& cmd, std::chrono::nanoseconds limit = 30s) {
  pv::Result<pv::ProcessOutcome> r = pv::run_with_timeout(cmd, limit);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : pv::ProcessOutcome{};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How long ending a command may take past its limit (or its output's linger), also on a busy
// machine; the commands that must be cut sleep for 120 s, far longer.
constexpr double END_SECS = pvtest::scaled(std::chrono::seconds(10)).count();

using pvtest::becomes_gone;
using pvtest::process_ended;
using pvtest::read_pid;

TEST(ProcessRunner, ReportsTheExitCodeOfEveryKindOfEnd) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},  // ended by a signal: 128 + its number, as shells say
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const pv::ProcessOutcome out = run_ok(bash(c.script));
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "");
  }
}

TEST(ProcessRunner, DrainsSeveralMegabytesOnBothPipesAtOnce) {
  const pv::ProcessOutcome out = run_ok(
      bash("head -c 4000000 /dev/zero | tr '\\0' o & head -c 3000000 /dev/zero | tr '\\0' e >&2 & "
           "wait"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, std::string(4000000, 'o'));
  EXPECT_EQ(out.stderr_text, std::string(3000000, 'e'));
}

TEST(ProcessRunner, KeepsWhatWasWrittenBeforeTheLimitAndGivesNoExitCode) {
  const auto start = Clock::now();
  // A limit that leaves bash time to start and write on a busy machine.
  const pv::ProcessOutcome out = run_ok(bash("echo before; echo warned >&2; sleep 120"), 3s);
  const double took = seconds_since(start);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.exit_code.has_value());
  EXPECT_EQ(out.stdout_text, "before\n");
  EXPECT_EQ(out.stderr_text, "warned\n");
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 3.0 + END_SECS);
}

TEST(ProcessRunner, EndsTheChildsDescendantsAtTheLimit) {
  pvtest::TempDir dir;
  const std::string pid_file = dir / "grandchild";
  const auto start = Clock::now();
  const pv::ProcessOutcome out =
      run_ok(bash("sleep 120 & echo $! > '" + pid_file + "'; sleep 120"), 3s);
  EXPECT_LT(seconds_since(start), 3.0 + END_SECS);
  EXPECT_TRUE(out.timed_out);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(ProcessRunner, EndsDescendantsThatLeftTheGroupAtTheLimit) {
  pvtest::TempDir dir;
  const std::string pid_file = dir / "escaped";
  const pv::ProcessOutcome out =
      run_ok(bash("setsid sleep 30 & echo $! > '" + pid_file + "'; sleep 30"), 3s);
  EXPECT_TRUE(out.timed_out);
  const pid_t escaped = read_pid(pid_file);
  ASSERT_GT(escaped, 1);
  EXPECT_TRUE(becomes_gone(escaped));
  ::kill(escaped, SIGKILL);
}

TEST(ProcessRunner, ReplacesInvalidUtf8OnBothStreams) {
  const pv::ProcessOutcome out = run_ok(bash("printf 'a\\377b\\344\\275'; printf '\\300x' >&2"));
  EXPECT_EQ(out.stdout_text,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(out.stderr_text, "\xEF\xBF\xBDx");
}

TEST(ProcessRunner, StartFailuresComeBackAsTheSystemError) {
  pvtest::TempDir dir;
  pvtest::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    pv::ProcessCommand cmd;
    int err;
  };
  const Case cases[] = {
      {"missing working folder", {"/bin/true", {}, dir / "no-such-folder", {}}, ENOENT},
      {"program not on PATH", {"pivora-no-such-program", {}, "", {}}, ENOENT},
      {"missing program path", {dir / "absent", {}, "", {}}, ENOENT},
      {"file without execute permission", {dir / "not-executable", {}, "", {}}, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pv::Result<pv::ProcessOutcome> r = pv::run_with_timeout(c.cmd, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), pv::error_text(c.err));
  }
}

TEST(ProcessRunner, ABackgroundProcessHoldingThePipesDoesNotHoldTheCall) {
  pvtest::TempDir dir;
  const std::string pid_file = dir / "background";
  const std::string wrote = dir / "wrote";
  const auto start = Clock::now();
  // The background process writes again after the call has returned: it must not die of it.
  const pv::ProcessOutcome out =
      run_ok(bash("echo kept; echo also >&2; (sleep 1.5; echo late; echo late >&2; : > '" + wrote +
                  "'; sleep 120) & echo $! > '" + pid_file + "'"));
  const double took = seconds_since(start);
  // The linger for the pipes, not the 120 s the background process holds them.
  EXPECT_LT(took, pv::OUTPUT_LINGER_MS / 1000.0 + END_SECS);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_text, "kept\n");
  EXPECT_EQ(out.stderr_text, "also\n");
  const pid_t background = read_pid(pid_file);
  ASSERT_GT(background, 1);
  // Once it has written again (or died of it).
  EXPECT_TRUE(pvtest::eventually([&] { return pvtest::exists(wrote) || process_ended(background); },
                                 pvtest::scaled(30s)));
  EXPECT_FALSE(process_ended(background)) << "the background process was not left alone";
  EXPECT_TRUE(pvtest::exists(wrote));
  ::kill(-background, SIGKILL);
  ::kill(background, SIGKILL);
}

TEST(ProcessRunner, EndsTheTreeWhenTheExitQueryFails) {
  // With SIGCHLD ignored the kernel reaps the child itself, so asking for its exit fails.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  pvtest::TempDir dir;
  const std::string pid_file = dir / "grandchild";
  pv::Result<pv::ProcessOutcome> r =
      pv::run_with_timeout(bash("sleep 30 & echo $! > '" + pid_file + "'; sleep 0.2"), 20s);
  sigaction(SIGCHLD, &saved, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pv::error_text(ECHILD));
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(ProcessRunner, ChildStartsWithCleanStreamsSignalsAndDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  struct Case {
    const char* what;
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {"input is the null device", "cat; echo done", "done\n"},
      {"own process group", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own", "own\n"},
      // We ignore SIGPIPE; the child must not inherit that, or pipelines stop differently.
      {"default SIGPIPE", "yes | head -n 1 >/dev/null; echo ${PIPESTATUS[0]}", "141\n"},
      {"no inherited descriptors",
       "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked || echo closed",
       "closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_ok(bash(c.script)).stdout_text, c.out);
  }
  ::close(leaked);
}

TEST(ProcessRunner, AppliesTheEnvironmentAndWorkingFolderOfTheCommand) {
  pvtest::TempDir dir;
  pvtest::ScopedEnv env;
  env.set("PV_RUNNER_GONE", "still here").set("PV_RUNNER_KEPT", "kept");
  ::mkdir((dir / "bin").c_str(), 0755);
  pvtest::write_file(
      dir / "bin/pv-hello",
      "#!/bin/sh\necho \"hello $PV_RUNNER_SET ${PV_RUNNER_GONE-unset} $PV_RUNNER_KEPT\"\npwd\n");
  ::chmod((dir / "bin/pv-hello").c_str(), 0755);

  // The program is looked up in the PATH the child gets, not in ours.
  pv::ProcessCommand cmd{
      "pv-hello",
      {},
      dir.path(),
      {{"PATH", dir / "bin"}, {"PV_RUNNER_SET", "set"}, {"PV_RUNNER_GONE", std::nullopt}}};
  const pv::ProcessOutcome out = run_ok(cmd);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "hello set unset kept\n" + dir.path() + "\n");
}

}  // namespace
