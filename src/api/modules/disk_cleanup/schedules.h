// Cleanup schedules: chosen host-cleanup categories on a cron expression, measuring or deleting,
// kept in "hostclean-schedules.json" with who authorised them and a short history of their runs.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/modules/disk_cleanup/disk_cleanup.h"
#include "base/cron/cron.h"
#include "base/json/json.h"
#include "cfgstore/store.h"

namespace vl::modules::disk_cleanup {

// Gives cleanup schedules their stored form and the functions that check, keep, time and run them.
// A posted list goes through validateCleanSchedules before writeCleanSchedules stores it as a
// whole. Timed runs and run-now requests find their schedule by id and add the outcome to its
// history, which the routes return with the list.
inline constexpr std::string_view kSchedulesDoc = "hostclean-schedules.json";
// Histories are newest first, so after 25 runs entries 0 to 19 are the latest twenty and the five
// oldest are gone.
inline constexpr size_t kHistoryKeep = 20;
inline constexpr int kMissedCap = 500;

// One history line, whether the schedule ran, was skipped because another scan was running, or
// missed its time; result tells which in words.
struct CleanRun {
  Time at{};
  bool dryRun = false;
  int64_t bytes = 0;
  int files = 0;
  int inUse = 0;
  int denied = 0;
  std::string elapsed;
  std::string result;
  bool missed = false;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(Field("at", &CleanRun::at), Field("dryRun", &CleanRun::dryRun),
                           Field("bytes", &CleanRun::bytes), Field("files", &CleanRun::files),
                           Field("inUse", &CleanRun::inUse, kOmitEmpty),
                           Field("denied", &CleanRun::denied, kOmitEmpty),
                           Field("elapsed", &CleanRun::elapsed, kOmitEmpty),
                           Field("result", &CleanRun::result),
                           Field("missed", &CleanRun::missed, kOmitEmpty));
  }
};

struct CleanSchedule {
  std::string id, name, cron;
  bool enabled = false;
  // Must not be empty. A well-formed id that matches no known category is kept and reported
  // through unknownCleanCategories, not refused.
  std::vector<std::string> ids;
  bool dryRun = false;
  // Taken from the saver's role at save time, whatever the post says; a run asks again whether
  // that user is still an admin.
  bool admin = false;
  std::string authorizedBy;
  Time authorizedAt{};
  // Windows up to this moment are accounted for. Zero means never looked at, so the first look
  // sets it and counts nothing.
  Time lastCheck{};
  std::vector<CleanRun> history;
  static constexpr auto JsonFields() {
    using json::Field;
    using json::kOmitEmpty;
    return std::make_tuple(
        Field("id", &CleanSchedule::id), Field("name", &CleanSchedule::name),
        Field("cron", &CleanSchedule::cron), Field("enabled", &CleanSchedule::enabled),
        Field("ids", &CleanSchedule::ids), Field("dryRun", &CleanSchedule::dryRun),
        Field("admin", &CleanSchedule::admin),
        Field("authorizedBy", &CleanSchedule::authorizedBy, kOmitEmpty),
        Field("authorizedAt", &CleanSchedule::authorizedAt),
        Field("lastCheck", &CleanSchedule::lastCheck),
        Field("history", &CleanSchedule::history, kOmitEmpty));
  }
};

std::vector<CleanSchedule> loadCleanSchedulesIn(const Context& ctx, cfgstore::Store& store);
Result<void> writeCleanSchedules(const Context& ctx, cfgstore::Store& store,
                                 const std::vector<CleanSchedule>& list);
// Takes history and lastCheck from the entry of existing with the same id, so a post cannot
// rewrite them.
Result<std::vector<CleanSchedule>> validateCleanSchedules(
    const std::vector<CleanSchedule>& posted, const std::string& user, bool admin,
    const std::vector<CleanSchedule>& existing, Time now);
std::vector<std::string> unknownCleanCategories(const CleanSchedule& s);
std::string describeCleanSchedules(const std::vector<CleanSchedule>& list);
// Activations after `from` up to and including `to`; capped once the count reaches 500.
std::pair<int, bool> countCronWindows(const cron::Schedule& s, Time from, Time to);

// The scheduler's source over `store` (the panel's own file store at run time).
int registerCleanSchedules(cron::Scheduler& sched, cfgstore::Store& store, const Deps& deps);
void noteMissedCleanWindows(std::vector<CleanSchedule>& list, cfgstore::Store& store,
                            const Deps& deps);
void runCleanSchedule(const std::string& id, const std::string& trigger, cfgstore::Store& store,
                      const Deps& deps);

void RegisterHostCleanScheduleRoutes(http::ServeMux& mux, Deps deps);

}  // namespace vl::modules::disk_cleanup
