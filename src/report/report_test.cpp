/*
 * Checks the report, digest and access formats against fixed inputs and exact expected text. Rows
 * are built relative to one fixed time, which is also passed to Compute as the present, so window
 * edges and ages come out the same on each run. The digest cases stop at the refusals, before any
 * mail is sent. A change to wording, spacing, key order or rounding in the renderers shows up here
 * as a failed comparison.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include "report/access.h"
#include "report/digest.h"

namespace vl::report {
namespace {

using namespace std::chrono_literals;

// The literal is known to parse, so the result is read without a check. The odd seconds show
// whether a format keeps or drops them.
const Time kNow = *ParseRFC3339("2026-03-01T14:05:09Z");

// Places a row the given time before kNow, so a larger value means an older row. The default
// source is not "rollback", so the row counts as a deploy.
DeployRec Dep(std::string env, Duration ago, std::string result, std::string build = "b",
              std::string source = "CI") {
  return DeployRec{std::move(env), kNow - ago, std::move(source), std::move(build),
                   std::move(result)};
}
// The result is "ok", so the row marks earlier deploys as change failures and can also supply the
// current build.
DeployRec Rollback(std::string env, Duration ago, std::string build = "r") {
  return Dep(std::move(env), ago, "ok", std::move(build), "rollback");
}

// The pointer refers into the given summary and is valid only while that lives; null means the
// environment was not listed.
const EnvMetrics* EnvOf(const Summary& s, const std::string& id) {
  for (const auto& e : s.Environments) {
    if (e.EnvID == id) return &e;
  }
  return nullptr;
}

// Each case computes one window and compares the figures of "prod", the environment used in all
// rows.
TEST(Compute, EnvironmentCases) {
  struct Case {
    const char* name;
    Duration window;
    std::vector<DeployRec> rows;
    int deploys, rollbacks, failed;
    double rate, per_week;
    std::string build;
  };
  // The first two cases sit on both sides of the 24-hour limit. Deploy 48 h ago and rollback 25 h
  // ago are 23 h apart, so the rate is 1; 50 h and 25 h are 25 h apart, so it stays 0.
  // FailedDeploys is 0 in both, because a rollback raises only the rate.
  const Case cases[] = {
      {"rollback 23 h after an ok deploy counts as a change failure only",
       7 * 24h,
       {Dep("prod", 48h, "ok"), Rollback("prod", 25h)},
       1,
       1,
       0,
       1,
       1,
       "r"},
      {"rollback 25 h later does not count",
       7 * 24h,
       {Dep("prod", 50h, "ok", "b1"), Rollback("prod", 25h, "b0")},
       1,
       1,
       0,
       0,
       1,
       "b0"},
      {"a failed deploy",
       7 * 24h,
       {Dep("prod", 3h, "ok", "b1"), Dep("prod", 2h, "error", "b2")},
       2,
       0,
       1,
       0.5,
       2,
       "b1"},
      {"unknown result is not a failure", 7 * 24h, {Dep("prod", 3h, "", "b1")}, 1, 0, 0, 0, 1, ""},
      {"rollbacks only", 7 * 24h, {Rollback("prod", 1h, "")}, 0, 1, 0, 0, 0, ""},
      {"current build older than the window, newer failure ignored",
       7 * 24h,
       {Dep("prod", 20 * 24h, "ok", "old"), Dep("prod", 1h, "failed", "new")},
       1,
       0,
       1,
       1,
       1,
       "old"},
      {"three deploys in seven days",
       7 * 24h,
       {Dep("prod", 1h, "ok"), Dep("prod", 2h, "ok"), Dep("prod", 3h, "ok")},
       3,
       0,
       0,
       0,
       3,
       "b"},
      {"the build a successful rollback restored is the one running",
       7 * 24h,
       {Dep("prod", 3h, "ok", "v1"), Dep("prod", 2h, "ok", "v2"), Rollback("prod", 1h, "v1")},
       2,
       1,
       0,
       1,
       2,
       "v1"},
  };
  for (const auto& c : cases) {
    Summary s = Compute(kNow, c.window, c.rows, {}, {});
    const EnvMetrics* e = EnvOf(s, "prod");
    // Stops the test here when the row is missing, since the checks below dereference the pointer.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Deploys, c.deploys) << c.name;
    EXPECT_EQ(e->Rollbacks, c.rollbacks) << c.name;
    EXPECT_EQ(e->FailedDeploys, c.failed) << c.name;
    EXPECT_DOUBLE_EQ(e->ChangeFailureRate, c.rate) << c.name;
    EXPECT_DOUBLE_EQ(e->DeploysPerWeek, c.per_week) << c.name;
    EXPECT_EQ(e->CurrentBuild, c.build) << c.name;
  }
}

// A rollback must affect only its own environment: the one on "stage" comes an hour after the
// deploy on "prod" and leaves the rate of "prod" at 0.
TEST(Compute, RollbackOfAnotherEnvironmentAndWindowEdges) {
  Summary s =
      Compute(kNow, 30 * 24h,
              {Dep("prod", 10h, "ok"), Rollback("stage", 9h), Dep("old", 31 * 24h, "ok")}, {}, {});
  ASSERT_EQ(s.Environments.size(), 2u);  // "old" is outside the window
  // Index 0 is "prod" because Compute lists environments sorted by id, and "stage" is present
  // although it has only a rollback.
  EXPECT_EQ(s.Environments[0].EnvID, "prod");
  EXPECT_EQ(s.Environments[0].ChangeFailureRate, 0);
  EXPECT_EQ(s.TotalDeploys, 1);
  EXPECT_EQ(s.WindowDays, 30);

  std::vector<DeployRec> ten;
  // The first row falls exactly on kNow and still counts. Ten deploys over 30 / 7 weeks are 2.33 a
  // week, rounded to 2.3.
  for (int i = 0; i < 10; i++) ten.push_back(Dep("prod", Duration(i * 1h), "ok"));
  EXPECT_DOUBLE_EQ(Compute(kNow, 30 * 24h, ten, {}, {}).Environments[0].DeploysPerWeek, 2.3);
  // A zero window is 30 days; a zero now is the current time.
  EXPECT_EQ(Compute(kNow, Duration::zero(), {}, {}, {}).WindowDays, 30);
  // Only a non-zero time can be checked here, as the real clock differs on each run.
  EXPECT_FALSE(IsZero(Compute(Time{}, 24h, {}, {}, {}).GeneratedAt));
}

// Covers the fleet-wide figures: which incidents count, how long an open one has lasted, and how
// uptime is rounded.
TEST(Compute, IncidentsAndSLA) {
  std::vector<IncidentRec> incidents = {
      {"a", kNow - 10min, kNow - 10min + 60s, false},
      {"b", kNow - 2min, Time{}, true},      // ongoing: 120 s so far
      {"c", kNow - 40 * 24h, Time{}, true},  // started before the window
  };
  Summary s = Compute(kNow, 30 * 24h, {}, incidents, {{"x", 99.94}, {"y", 100}});
  // "c" is still ongoing, but its start lies before the window, so it is left out of both the
  // count and the mean.
  EXPECT_EQ(s.TotalIncidents, 2);
  // The closed incident lasted 60 s and the open one runs until kNow, 120 s, so the mean is 180 /
  // 2 = 90.
  EXPECT_DOUBLE_EQ(s.MTTRSeconds, 90);
  EXPECT_EQ(s.MTTRText, "1m 30s");
  ASSERT_EQ(s.SLA.size(), 2u);
  EXPECT_DOUBLE_EQ(s.SLA[0].UptimePct, 99.9);
  EXPECT_DOUBLE_EQ(s.SLA[1].UptimePct, 100);
  // The mean of 99.94 and 100 is 99.97, which rounds to 100 although one target is below it.
  EXPECT_DOUBLE_EQ(s.AvgUptimePct, 100);

  // With no rows the divisions by a count are skipped: the mean and average are 0 and the text is
  // a dash.
  Summary none = Compute(kNow, 24h, {}, {}, {});
  EXPECT_EQ(none.MTTRSeconds, 0);
  EXPECT_EQ(none.MTTRText, "\xe2\x80\x94");
  EXPECT_EQ(none.AvgUptimePct, 0);
  // The dash stands in an ordinary literal between the raw ones, because raw strings do not
  // interpret \x escapes. Empty lists are written as [] and not null.
  EXPECT_EQ(json::Write(JsonEncode(none)),
            R"({"windowDays":1,"generatedAt":"2026-03-01T14:05:09Z","environments":[],)"
            R"("totalDeploys":0,"totalIncidents":0,"mttrSeconds":0,"mttrText":")"
            "\xe2\x80\x94"
            R"(",)"
            R"("sla":[],"avgUptimePct":0})");
}

// The pairs 0.04 and 0.05 sit on both sides of the rounding step, while 2.96 and 4.96 round up to
// the next whole number.
TEST(Ftoa, Table) {
  const std::pair<double, const char*> cases[] = {
      {0.04, "0"}, {0.05, "0.1"}, {2.3, "2.3"}, {2.96, "3"}, {4.02, "4"}, {4.96, "5"}, {0, "0"}};
  for (auto [x, want] : cases) EXPECT_EQ(ftoa(x), want) << x;
}

// Zero and negative spans give the dash, but 500 ms is positive and gives "0s".
TEST(HumanizeDuration, Table) {
  const std::pair<Duration, const char*> cases[] = {{Duration::zero(), "\xe2\x80\x94"},
                                                    {-1s, "\xe2\x80\x94"},
                                                    {500ms, "0s"},
                                                    {42s, "42s"},
                                                    {300s, "5m 0s"},
                                                    {2h + 5min + 3s, "2h 5m"},
                                                    {3 * 24h + 4h + 59min, "3d 4h"}};
  for (auto [d, want] : cases) EXPECT_EQ(humanizeDuration(d), want);
}

// The build name holds a comma, so it is quoted in the CSV and plain in the digest. "stage" has no
// deploys and so no current build: an empty last field in the CSV, a dash in the digest.
TEST(SummaryText, CSVAndDigest) {
  Summary s = Compute(kNow, 7 * 24h, {Dep("prod", 1h, "ok", "v1,2"), Rollback("stage", 2h, "")}, {},
                      {{"api", 99.5}});
  EXPECT_EQ(s.CSV(),
            "# Velmora report \xe2\x80\x94 7 day window, generated 2026-03-01 14:05 UTC\n"
            "# Totals: deploys=1 incidents=0 mttr=\xe2\x80\x94 fleet_sla=99.5%\n"
            "environment,deploys,deploys_per_week,rollbacks,failed_deploys,"
            "change_failure_rate_pct,current_build\n"
            "prod,1,1,0,0,0,\"v1,2\"\n"
            "stage,0,0,1,0,0,\n"
            "\n"
            "sla_target,uptime_pct\n"
            "api,99.5\n");
  EXPECT_EQ(
      s.TextDigest(),
      "Velmora \xe2\x80\x94 7-day summary (as of 2026-03-01 14:05 UTC)\n" + std::string(48, '-') +
          "\n\n"
          "Deployments: 1    Incidents: 0    MTTR: \xe2\x80\x94    Fleet SLA: 99.5%\n\n"
          "Per environment:\n"
          "  prod           deploys=1    per-week=1     change-fail=0%  current=v1,2\n"
          "  stage          deploys=0    per-week=0     change-fail=0%  current=\xe2\x80\x94\n"
          "\n"
          "Uptime / SLA:\n"
          "  api                      99.5%\n");
}

// The summary is filled by hand, so the subject is tested without Compute.
TEST(Digest, SubjectSettingsAndRefusals) {
  Summary s;
  s.WindowDays = 7;
  s.TotalDeploys = 12;
  s.AvgUptimePct = 99.9;
  EXPECT_EQ(digestSubject(s), "[velmora] 7-day summary \xe2\x80\x94 12 deploys, 99.9% SLA");

  // Empty input is not valid JSON, so the defaults remain and the window of 0 becomes 30, just as
  // an explicit 0 does.
  EXPECT_EQ(ParseDigestConfig("").WindowDays, 30);
  EXPECT_EQ(ParseDigestConfig(R"({"reports":{"digest":{"windowDays":0}}})").WindowDays, 30);
  auto cfg =
      ParseDigestConfig(R"({"reports":{"digest":{"enabled":true,"cron":"@daily","windowDays":400,)"
                        R"("smtpHost":"h:25","from":"a@b","to":["c@d"],"password":"p w"}}})");
  EXPECT_TRUE(cfg.Enabled);
  // Only values below 1 are replaced; 400 passes because there is no upper limit.
  EXPECT_EQ(cfg.WindowDays, 400);
  EXPECT_EQ(cfg.Password, "p w");

  // Starts from complete settings and removes just the recipients, so the refusal can only come
  // from them.
  DigestConfig incomplete = cfg;
  incomplete.To.clear();
  EXPECT_EQ(SendDigest(incomplete, s).error().message(),
            "digest needs smtpHost, from, and at least one recipient");
  DigestConfig bad = cfg;
  bad.SMTPHost = "127.0.0.1:1";  // never reached: the address is refused first
  // The first recipient is fine and the second holds a line feed, which shows that the check goes
  // past the first entry. The message prints the line feed escaped, so the error stays on one
  // line.
  bad.To = {"ok@x", "evil@x\nBcc: y"};
  EXPECT_EQ(SendDigest(bad, s).error().message(),
            "digest address \"evil@x\\nBcc: y\" contains a control character or line separator");
}

TEST(AccessReview, NarrowingTokenDetailAndCSV) {
  EXPECT_EQ(accessNarrowing("", {}, {}), "");
  EXPECT_EQ(accessNarrowing("qa", {}, {}), "persona qa");
  // The empty note is dropped without leaving a stray separator, and "prod" comes before "stage"
  // although it was given second, because the map sorts by name.
  EXPECT_EQ(accessNarrowing("dba", {{"stage", "operator"}, {"prod", "viewer"}},
                            {"suspended", "", "2FA enabled"}),
            "suspended; 2FA enabled; persona dba; lowered on prod viewer, stage operator");
  Time exp = *ParseRFC3339("2026-04-02T10:00:00Z");
  // One minute before midnight UTC still gives the same day, as the detail cuts the time off and
  // does not round.
  Time used = *ParseRFC3339("2026-02-01T23:59:00Z");
  EXPECT_EQ(tokenDetail(exp, std::nullopt), "expires 2026-04-02");
  EXPECT_EQ(tokenDetail(exp, used), "expires 2026-04-02; last used 2026-02-01");
  EXPECT_EQ(tokenDetail(std::nullopt, std::nullopt), "");
  // The added 250 ms must not show in the stamp.
  EXPECT_EQ(reviewStamp(kNow + 250ms), "2026-03-01T14:05:09Z");

  AccessMatrix m;
  m.GeneratedAt = "2026-03-01T14:05:09Z";
  // Given in an order that is sorted by neither kind nor principal. The CSV puts both tokens
  // first, "all" before "zz", then the user; the JSON below keeps this order.
  m.Grants = {{"aa", "user", "admin", {}, "persona qa"},
              {"zz", "token", "viewer", {"prod", "stage"}, ""},
              {"all", "token", "admin", {}, "expires 2026-04-02"}};
  m.Incomplete = {"the workspace's members could not be listed"};
  EXPECT_EQ(m.CSV(),
            "# Access review \xe2\x80\x94 generated 2026-03-01T14:05:09Z\n"
            "# INCOMPLETE: the workspace's members could not be listed\n"
            "principal,kind,role,environments,detail\n"
            "all,token,admin,*,expires 2026-04-02\n"
            "zz,token,viewer,prod;stage,\n"
            "aa,user,admin,*,persona qa\n");
  EXPECT_EQ(json::Write(JsonEncode(m)),
            R"({"generatedAt":"2026-03-01T14:05:09Z","grants":[)"
            R"({"principal":"aa","kind":"user","role":"admin","envs":null,"detail":"persona qa"},)"
            R"({"principal":"zz","kind":"token","role":"viewer","envs":["prod","stage"]},)"
            R"({"principal":"all","kind":"token","role":"admin","envs":null,)"
            R"("detail":"expires 2026-04-02"}],)"
            R"("incomplete":["the workspace's members could not be listed"]})");
  // Without grants the key stays, with null, while "incomplete" is left out altogether.
  AccessMatrix empty;
  empty.GeneratedAt = "t";
  EXPECT_EQ(json::Write(JsonEncode(empty)), R"({"generatedAt":"t","grants":null})");
}

}  // namespace
}  // namespace vl::report
