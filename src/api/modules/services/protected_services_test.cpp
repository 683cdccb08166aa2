// The protected-services guard: a marked service is refused, and a request that ended while its
// list was read goes no further, since the unread list proves nothing.
#include "api/modules/services/protected_services.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http/response.h"
#include "base/testing/work_dir.h"

namespace vl::modules::services {
namespace {

TEST(ProtectedServices, RefusalsAndEndedRequests) {
  vl::testing::WorkDir wd{"vl-protected-services"};
  ASSERT_TRUE(MkdirAll(wd.File("config")));
  ASSERT_TRUE(WriteFile(wd.File("config/environments.json"),
                        R"([{"id": "box", "type": "linux", "host": "",
                             "protectedServices": ["db"]}])"));
  actions::Env env;
  env.ID = "box";
  env.Type = "linux";
  struct Case {
    bool ended;
    std::vector<std::string> services;
    bool goes_on;
    int status;  // 0: nothing written
  };
  const Case cases[] = {
      {false, {"web"}, true, 0},
      {false, {"db"}, false, 403},
      {true, {"web"}, false, 0},
      {true, {"db"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ended=" << c.ended << " service=" << c.services[0]);
    for (bool recreate : {false, true}) {
      auto r = http::NewRequest("POST", "/api/actions/run");
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      if (c.ended) cancel();
      r->ctx = ctx;
      http::Recorder w;
      bool goes_on = recreate ? refuseProtectedRecreate(w, *r, c.services[0], env)
                              : refuseProtectedRemoval(w, *r, c.services, env);
      EXPECT_EQ(goes_on, c.goes_on);
      EXPECT_EQ(w.wrote_header ? w.code : 0, c.status);
    }
  }
}

}  // namespace
}  // namespace vl::modules::services
