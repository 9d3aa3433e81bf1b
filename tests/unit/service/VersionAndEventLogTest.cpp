/*
 * Checks the platform version query and the event log against values handed in through environment
 * variables. A scoped helper sets each variable just before the call that depends on it and clears
 * it at the end of the block, so one case does not leak into the next. The log test writes through
 * the event source and then reads the mirror file back as plain text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/eventlog/EventLog.h"
#include "platform/service/Version.h"

namespace {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // The variable ends up unset, whatever it held before. Only the name's pointer is kept, so the
  // name must outlive this object; the callers pass literals.
  ~ScopedEnvironment() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(GetVersionEx, LinuxIsTheNtFamilyAndTestsCanHandItAnotherPlatform) {
  struct Case {
    const char* platformId;
    const char* major;
    DWORD expectedPlatform;
    DWORD expectedMajorAtLeast;
    DWORD expectedMajorAtMost;
  };
  // With no platform given, or one that is not a number, the NT family is expected with a major
  // version of 3 or more. Platform 1 alone brings major 4, while the third row sets both values.
  const Case cases[] = {
      {nullptr, nullptr, VER_PLATFORM_WIN32_NT, 3, 0xFFFFFFFFu},
      {"1", nullptr, VER_PLATFORM_WIN32_WINDOWS, 4, 4},
      {"2", "2", VER_PLATFORM_WIN32_NT, 2, 2},
      {"junk", nullptr, VER_PLATFORM_WIN32_NT, 3, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platformId ? c.platformId : "(unset)");
    ScopedEnvironment id("QUILLGATE_PLATFORM_ID", c.platformId);
    ScopedEnvironment major("QUILLGATE_PLATFORM_MAJOR", c.major);
    OSVERSIONINFO info;
    ASSERT_TRUE(GetVersionEx(&info));
    EXPECT_EQ(info.dwPlatformId, c.expectedPlatform);
    EXPECT_GE(info.dwMajorVersion, c.expectedMajorAtLeast);
    EXPECT_LE(info.dwMajorVersion, c.expectedMajorAtMost);
  }
  OSVERSIONINFO wrongSize;
  // A structure whose size field does not match is refused; the calls above left that field as
  // constructed.
  wrongSize.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionEx(&wrongSize));
}

TEST(EventLog, EachEventIsOneTabSeparatedLineInTheMirrorFile) {
  char path[] = "/tmp/qg-eventlog-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique path is needed, since the log opens the file by name.
  close(fd);
  {
    ScopedEnvironment file("QUILLGATE_EVENTLOG", path);
    EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, "Quillgate");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0,
                            {"Quillgate error: 1063", "StartServiceCtrlDispatcher failed."}));
    EXPECT_TRUE(ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, {"Quillgate error: 5", "SetServiceStatus"}));
    EXPECT_TRUE(DeregisterEventSource(source));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Both lines must be present, so the second report adds to the file and does not replace the
  // first.
  EXPECT_EQ(text.str(),
            "ERROR\tQuillgate error: 1063\tStartServiceCtrlDispatcher failed.\n"
            "ERROR\tQuillgate error: 5\tSetServiceStatus\n");
  unlink(path);
  EXPECT_FALSE(ReportEvent(nullptr, EVENTLOG_ERROR_TYPE, 0, 0, {"a", "b"}));
  EXPECT_EQ(RegisterEventSource("otherhost", "Quillgate"), nullptr);
}

}  // namespace
