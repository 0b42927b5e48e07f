// Log, package registry, application id and last result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>
#include <base_common.h>
#include <dlog.h>
#include <package_manager.h>

#include "package_registry.h"
#include "scoped_env.h"

namespace {

using vtest::ScopedEnv;

// Everything written to stderr while fn runs.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  // fn writes into a pipe that is read only after it returns, so its whole output must fit in the
  // pipe's buffer; with more, fn would block in write and never come back.
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  // From here descriptor 2 is the only write end, so restoring stderr below closes the last
  // writer. Without this close the read loop would wait forever instead of seeing end of file.
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// One sink call, held as std::string copies so the test can compare tag and text after the call
// has returned.
struct Logged {
  log_priority prio;
  std::string tag, msg;
};

// Sink callback; data is the vector handed to dlog_set_sink, which must outlive the time the sink
// is set.
void Record(log_priority prio, const char *tag, const char *msg, void *data) {
  static_cast<std::vector<Logged> *>(data)->push_back({prio, tag, msg});
}

// Level S silences stderr in the filter test below, yet here the sink gets all three messages,
// even the debug one: the level does not apply to a sink.
TEST(Dlog, SinkGetsEveryFormattedMessageAndReplacesStderr) {
  ScopedEnv level("VELMORA_LOG_LEVEL", "S");
  std::vector<Logged> got;
  std::string long_text(3000, 'L');
  std::string err = CaptureStderr([&] {
    dlog_set_sink(Record, &got);
    dlog_print(DLOG_DEBUG, "T1", "%s (%d) %s : x", "src/a.cc", 12, "fn");
    dlog_print(DLOG_ERROR, "%s%n", "%s", "%d");  // neither tag nor text is a format
    dlog_print(DLOG_INFO, "T3", "%s|end", long_text.c_str());
    // The sink points at the local vector, so it is removed before got goes out of scope and
    // before later tests log.
    dlog_set_sink(nullptr, nullptr);
  });
  EXPECT_EQ("", err);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(DLOG_DEBUG, got[0].prio);
  EXPECT_EQ("T1", got[0].tag);
  EXPECT_EQ("src/a.cc (12) fn : x", got[0].msg);
  EXPECT_EQ("%s%n", got[1].tag);
  EXPECT_EQ("%d", got[1].msg);
  EXPECT_EQ(long_text + "|end", got[2].msg);
}

TEST(Dlog, DefaultOutputIsFilteredByLevel) {
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char *level;  // nullptr: unset
    std::string expected;
  };
  const std::string d = "D/TAG(" + pid + "): debug 1\n", i = "I/TAG(" + pid + "): info 2\n",
                    w = "W/TAG(" + pid + "): warn 3\n", e = "E/TAG(" + pid + "): error 4\n",
                    f = "F/TAG(" + pid + "): fatal 5\n";
  // Each level keeps its own priority and those above it: "W" drops debug and info and keeps the
  // other three. An unset or unknown level behaves like "W".
  const Case cases[] = {
      {"D", d + i + w + e + f}, {"I", i + w + e + f}, {"W", w + e + f}, {"E", e + f}, {"F", f}, {"S", ""},
      {nullptr, w + e + f},     {"bogus", w + e + f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level != nullptr ? c.level : "(unset)");
    // The level changes on each pass within one process, so the logger must not keep the value it
    // saw at its first call.
    ScopedEnv level("VELMORA_LOG_LEVEL", c.level);
    std::string err = CaptureStderr([] {
      dlog_print(DLOG_DEBUG, "TAG", "debug %d", 1);
      dlog_print(DLOG_INFO, "TAG", "info %d", 2);
      dlog_print(DLOG_WARN, "TAG", "warn %d", 3);
      dlog_print(DLOG_ERROR, "TAG", "error %d", 4);
      dlog_print(DLOG_FATAL, "TAG", "fatal %d", 5);
    });
    EXPECT_EQ(c.expected, err);
  }
}

TEST(Dlog, LongLinesAndBadArguments) {
  ScopedEnv level("VELMORA_LOG_LEVEL", "D");
  std::string text(5000, 'x');
  std::string long_tag(2000, 't');
  int rc = 0;
  std::string err = CaptureStderr([&] {
    rc = dlog_print(DLOG_WARN, "T", "%s", text.c_str());
    dlog_print(DLOG_WARN, long_tag.c_str(), "short");
    // DLOG_SILENT works as a threshold but not as a message priority. It and the out-of-range 99
    // give -22 (negative EINVAL) and print nothing, as the exact match on err confirms.
    EXPECT_EQ(-22, dlog_print(DLOG_SILENT, "T", "never"));
    EXPECT_EQ(-22, dlog_print(static_cast<log_priority>(99), "T", "never"));
  });
  // The result counts the message alone: 5000, without the "W/T(pid): " prefix or the newline.
  EXPECT_EQ(5000, rc);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ("W/T(" + pid + "): " + text + "\nW/" + long_tag + "(" + pid + "): short\n", err);
}

// Colour codes reach stderr only on a terminal: a pipe gets the plain
// text (also when the codes are cut short or the text is long); a
// terminal and a sink get them as written.
TEST(Dlog, ColourOnlyOnATerminal) {
  ScopedEnv level("VELMORA_LOG_LEVEL", "W");
  const std::string pid = std::to_string(getpid());
  const std::string red = "\033[0;31m* Critical * [ERROR] Not connected\033[0;m";
  const std::string long_red = "\033[1;32m" + std::string(3000, 'g') + "\033[0m";
  std::string err = CaptureStderr([&] {
    dlog_print(DLOG_ERROR, "T", "%s", red.c_str());
    dlog_print(DLOG_ERROR, "T", "%s", long_red.c_str());
    // This sequence has no closing letter, and the next line's escape has no bracket after it.
    // Neither is a complete colour code, so both must pass through unchanged.
    dlog_print(DLOG_ERROR, "T", "cut \033[0;3");
    dlog_print(DLOG_ERROR, "T", "lone \033 escape");
  });
  EXPECT_EQ("E/T(" + pid + "): * Critical * [ERROR] Not connected\n" + "E/T(" + pid + "): " + std::string(3000, 'g') +
                "\nE/T(" + pid + "): cut \033[0;3\nE/T(" + pid + "): lone \033 escape\n",
            err);

  // A pseudo-terminal stands in for a real one: what is written to the terminal side can be read
  // from master. O_NOCTTY keeps it from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int saved = dup(STDERR_FILENO);
  // Stderr was a pipe a moment ago and is a terminal now, so the logger has to check the
  // descriptor again rather than remember its first answer.
  dup2(terminal, STDERR_FILENO);
  dlog_print(DLOG_ERROR, "T", "%s", red.c_str());
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(terminal);
  std::string shown;
  char buf[512];
  ssize_t n;
  // Stops once the text has arrived, because another read on an open terminal could block.
  while (shown.find("Not connected") == std::string::npos && (n = read(master, buf, sizeof buf)) > 0)
    shown.append(buf, static_cast<size_t>(n));
  close(master);
  // A search, not an equality check, since the prefix and line ending surround the coloured text.
  EXPECT_NE(std::string::npos, shown.find(red)) << shown;

  std::vector<Logged> got;
  dlog_set_sink(Record, &got);
  dlog_print(DLOG_ERROR, "T", "%s", red.c_str());
  dlog_set_sink(nullptr, nullptr);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(red, got[0].msg);
}

// ---- packages ----

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-pkg-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    // The packages folder sits one level below root_, which leaves room for files outside it that
    // an id such as "../x" could reach.
    dir_ = root_ + "/packages";
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
    env_.reset(new ScopedEnv("VELMORA_PACKAGES_DIR", dir_.c_str()));
  }
  void TearDown() override {
    env_.reset();
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
  }
  // Binary mode keeps \r and \n exactly as given. The temporary stream closes at the end of the
  // statement, so the file is complete on return.
  void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

  std::string root_, dir_;
  // Held by pointer because the folder name is known only in SetUp and the variable must stay set
  // through the test body.
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(Packages, InstalledPackageHasItsValues) {
  Write(dir_ + "/org.example.agent.package",
        "# comment=ignored\n\nexec=/usr/bin/agent\r\nname=a=b\nno equals sign\nexec=/second\nlast=1");
  EXPECT_EQ(dir_, velmora::PackagesDir());
  EXPECT_TRUE(velmora::PackageInstalled("org.example.agent"));

  std::string v;
  EXPECT_TRUE(velmora::PackageValue("org.example.agent", "exec", &v));
  EXPECT_EQ("/usr/bin/agent", v);  // \r dropped, first line wins
  EXPECT_TRUE(velmora::PackageValue("org.example.agent", "name", &v));
  // The line splits at its first equals sign, so "name=a=b" gives key "name" and value "a=b".
  EXPECT_EQ("a=b", v);
  EXPECT_TRUE(velmora::PackageValue("org.example.agent", "last", &v));
  EXPECT_EQ("1", v);
  // Split like other lines, "# comment=ignored" would yield the key "# comment"; the lookup must
  // fail because comment lines are skipped.
  EXPECT_FALSE(velmora::PackageValue("org.example.agent", "# comment", &v));
  EXPECT_FALSE(velmora::PackageValue("org.example.agent", "missing", &v));
  EXPECT_FALSE(velmora::PackageValue("org.example.missing", "exec", &v));

  package_info_h info = nullptr;
  EXPECT_EQ(PACKAGE_MANAGER_ERROR_NONE, package_info_create("org.example.agent", &info));
  EXPECT_NE(nullptr, info);
  EXPECT_EQ(PACKAGE_MANAGER_ERROR_NONE, package_info_destroy(info));
}

TEST_F(Packages, MissingAndNonPlainIdsAreNotInstalled) {
  // Files that a path-like id would reach if it were used as a path.
  Write(root_ + "/x.package", "exec=/bin/true\n");
  ASSERT_EQ(0, mkdir((dir_ + "/a").c_str(), 0700));
  Write(dir_ + "/a/b.package", "exec=/bin/true\n");
  Write(dir_ + "/.hidden.package", "exec=/bin/true\n");
  ASSERT_EQ(0, mkdir((dir_ + "/dir.package").c_str(), 0700));

  // "../x", "a/b" and ".hidden" each match a file created above, so only a check on the id itself
  // can reject them. "dir" matches a directory, which does not count as a package.
  for (const char *id : {"missing", "../x", "a/b", ".hidden", "", "dir"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(velmora::PackageInstalled(id));
    std::string v;
    EXPECT_FALSE(velmora::PackageValue(id, "exec", &v));
    // Starts non-null to prove that a failed create resets the handle to null.
    package_info_h info = reinterpret_cast<package_info_h>(0x1);
    EXPECT_EQ(PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE, package_info_create(id, &info));
    EXPECT_EQ(nullptr, info);
  }
  package_info_h info = nullptr;
  EXPECT_EQ(PACKAGE_MANAGER_ERROR_INVALID_PARAMETER, package_info_create(nullptr, &info));
  // The id is also unknown, so this result shows that arguments are checked before the lookup.
  EXPECT_EQ(PACKAGE_MANAGER_ERROR_INVALID_PARAMETER, package_info_create("missing", nullptr));
  EXPECT_EQ(PACKAGE_MANAGER_ERROR_INVALID_PARAMETER, package_info_destroy(nullptr));
}

TEST_F(Packages, DefaultFolderWhenUnset) {
  ScopedEnv unset("VELMORA_PACKAGES_DIR", nullptr);
  EXPECT_EQ(VELMORA_PACKAGES_DIR_DEFAULT, velmora::PackagesDir());
}

// ---- application id, last result ----

TEST(AppId, FromEnvironmentElseExecutableName) {
  char *id = nullptr;
  {
    ScopedEnv env("VELMORA_APP_ID", "org.example.app");
    ASSERT_EQ(0, app_get_id(&id));
    EXPECT_STREQ("org.example.app", id);
    free(id);
  }
  // Unset and empty both fall back to the executable name. The cast gives the braced list a single
  // element type, which a bare nullptr beside a literal would not.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    ScopedEnv env("VELMORA_APP_ID", value);
    id = nullptr;
    ASSERT_EQ(0, app_get_id(&id));
    // Must match the name of the test binary; renaming that target breaks this line.
    EXPECT_STREQ("test-platform-internal", id);
    free(id);
  }
  EXPECT_EQ(-22, app_get_id(nullptr));
}

TEST(LastResult, IsKeptPerThread) {
  set_last_result(-5);
  // Starts at 1 so that the expected 0 can only come from the thread's own read.
  int seen_in_thread = 1, after_set_in_thread = 0;
  std::thread t([&] {
    seen_in_thread = get_last_result();
    set_last_result(7);
    after_set_in_thread = get_last_result();
  });
  // The join must come before the checks: it ensures the thread's writes to both locals are
  // finished and visible here.
  t.join();
  EXPECT_EQ(0, seen_in_thread);
  EXPECT_EQ(7, after_set_in_thread);
  EXPECT_EQ(-5, get_last_result());
  // Clears the value for later tests that run on this same thread.
  set_last_result(0);
}

}  // namespace
