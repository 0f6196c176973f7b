// Whether polkit finds a login session for a process decides how the
// application registers polkit's text agent: as a fallback only where a
// session's agent would otherwise ask.
#include "platform/auth/polkit/login_session.hpp"

#include <gtest/gtest.h>

namespace tolvan::auth {
namespace {

TEST(LoginSession, OnlyASessionScopeOfTheUnifiedHierarchyIsASession) {
  struct Case {
    const char *listing;
    bool session;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", true},
      {"0::/user.slice/user-1000.slice/session-c12.scope", true},
      // A terminal of a desktop runs under the user's manager, outside any
      // session scope: polkit then looks for a display session.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-1.scope\n", false},
      {"0::/system.slice/ssh.service\n", false},
      {"0::/\n", false},
      {"0::/user.slice/user-1000.slice/session-.scope\n", false},
      // A session scope further down is not the process's unit.
      {"0::/system.slice/container.service/user.slice/session-1.scope\n", false},
      // Only the unified line counts.
      {"1:name=systemd:/user.slice/user-1000.slice/session-3.scope\n0::/init.scope\n", false},
      {"12:cpu:/\n0::/user.slice/user-0.slice/session-7.scope\n", true},
      {"", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CgroupIsSessionScope(c.listing), c.session) << c.listing;
  }
}

TEST(LoginSession, AUserRecordNamesADisplayOnlyWithAValue) {
  EXPECT_TRUE(UserRecordNamesDisplay("NAME=ann\nSTATE=active\nDISPLAY=4\nSESSIONS=4 7\n"));
  EXPECT_FALSE(UserRecordNamesDisplay("NAME=ann\nSTATE=active\nSESSIONS=4 7\n"));
  EXPECT_FALSE(UserRecordNamesDisplay("NAME=ann\nDISPLAY=\n"));
  EXPECT_FALSE(UserRecordNamesDisplay("XDISPLAY=4\n"));
}

}  // namespace
}  // namespace tolvan::auth
