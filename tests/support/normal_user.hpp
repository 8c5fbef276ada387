#pragma once
// Runs tests of this binary once more as an unprivileged user (made when missing), so what a
// root run shows holds for a normal desktop user too. The copy gets role_var=user in its
// environment to tell it apart from the run that started it.

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/testkit.hpp"

namespace pvtest {

inline constexpr const char* NORMAL_USER = "pivora-test";

inline pv::Result<pv::ProcessOutcome> run_self_as_normal_user(const char* role_var,
                                                              const std::string& gtest_filter) {
  using namespace std::chrono_literals;
  if (::getpwnam(NORMAL_USER) == nullptr) {
    auto made = pv::run_with_timeout(
        {"useradd",
         {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", NORMAL_USER},
         "",
         {}},
        60s);
    if (!made.ok()) return pv::fail("useradd: " + made.error());
  }
  const passwd* user = ::getpwnam(NORMAL_USER);
  if (user == nullptr) return pv::fail(std::string("no user ") + NORMAL_USER);
  ScopedEnv env;
  env.set(role_var, "user").set("TMPDIR", "/tmp");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  return pv::run_with_timeout(
      {"setpriv",
       {"--reuid=" + std::to_string(user->pw_uid), "--regid=" + std::to_string(user->pw_gid),
        "--clear-groups", "--", "env", "-u", "PIVORA_RUN", exe, "--gtest_filter=" + gtest_filter},
       "/",
       {}},
      600s);
}

// ctest takes "[  SKIPPED ]" anywhere in a test's output for a skip: the copy's output is shown
// with that mark spelled otherwise, so a copy that skipped or failed never passes for a skip.
inline std::string shown_output(std::string text) {
  const std::string mark = "[  SKIPPED ]";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), "[  skipped ]");
  }
  return text;
}

// The copy ran every test it was given, and each passed.
inline void expect_copy_passed(const pv::Result<pv::ProcessOutcome>& r) {
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0) << shown_output(r->stdout_text) << shown_output(r->stderr_text);
  EXPECT_EQ(r->stdout_text.find("[  SKIPPED ]"), std::string::npos) << shown_output(r->stdout_text);
}

}  // namespace pvtest
