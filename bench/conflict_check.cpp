// The version-1 assignment conflict check for scripts/bench, on a PostgreSQL
// database of its own (migrated here): one organisation with 1,000 screens
// in two zones (one at a Tokyo location) and ten groups, and 1,000 scheduled
// assignments aimed at screens, zones, the location, groups and the whole
// organisation, with Tuesday windows only. It then times the checks an
// operator's save makes: a Monday window on the organisation (no conflict),
// the same once one Monday window is set on the last screen (found), and
// Monday windows on each zone (found on one, none on the other).
//
// Usage: velora_bench_conflicts DATABASE_URL [ROUNDS]
// Prints "conflict.check_ms p50 X max Y" (each round runs the four checks;
// each check is timed alone) and "conflict.listing_ms min Z" (one listing of
// the organisation's screens, for scale).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "v1rules/schedule_ticker.hpp"
#include "model/model.hpp"
#include "store/pg_store.hpp"
#include "text/random.hpp"
#include "timeutil/timeutil.hpp"

namespace {

using namespace velora;

model::Assignment aimed(const std::string& org, std::vector<std::int64_t> days, std::string start, std::string end,
                        std::string kind, std::string target) {
  model::Assignment a;
  a.ID = text::newID("asn");
  a.OrgID = org;
  a.PlaylistID = "pl_lobby";
  a.Days = std::move(days);
  a.StartTime = std::move(start);
  a.EndTime = std::move(end);
  a.TargetType = std::move(kind);
  a.TargetID = std::move(target);
  return a;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 20;
  try {
    auto st = store::NewPostgresStore(argv[1]);
    const auto now = timeutil::Instant::now();
    model::Organization o;
    o.ID = text::newID("org");
    o.Name = "Bench";
    o.Plan = "pilot";
    o.Status = "approved";
    o.Timezone = "UTC";
    o.CreatedAt = now;
    st->CreateOrg(o);
    st->CreateTenant({o.ID, o.Name, o.CreatedAt});
    model::Location loc;
    loc.ID = "loc_tokyo";
    loc.OrgID = o.ID;
    loc.Name = "Tokyo";
    loc.Timezone = "Asia/Tokyo";
    loc.CreatedAt = now;
    st->CreateLocation(loc);
    st->UpsertZone({.ID = "zone_tokyo", .TenantID = o.ID, .Name = "Tokyo", .LocationID = "loc_tokyo"});
    st->UpsertZone({.ID = "zone_plain", .TenantID = o.ID, .Name = "Plain"});
    model::Playlist p;
    p.ID = "pl_lobby";
    p.TenantID = o.ID;
    p.Name = "Lobby";
    p.CreatedAt = p.UpdatedAt = now;
    st->SavePlaylist(p);
    auto db = st->db();
    db->exec("INSERT INTO nodes (id, tenant_id, key, name, role, zone_id, group_id, created_at) "
             "SELECT 'scr_f' || i, $1, 'key' || i, 'fleet', 'player', "
             "CASE WHEN i % 2 = 0 THEN 'zone_tokyo' ELSE 'zone_plain' END, 'grp_' || (i % 10), now() "
             "FROM generate_series(1, 1000) i",
             {o.ID});
    db->exec("INSERT INTO assignments (id, org_id, playlist_id, target_type, target_id, days, start_time, end_time) "
             "SELECT 'asg_f' || i, $1, 'pl_lobby', "
             "(ARRAY['screen', 'zone', 'location', 'group', 'org'])[i % 5 + 1], "
             "(ARRAY['scr_f' || i, CASE WHEN i % 2 = 0 THEN 'zone_tokyo' ELSE 'zone_plain' END, 'loc_tokyo', "
             "       'grp_' || (i % 10), $1])[i % 5 + 1], "
             "ARRAY['2'], make_time(8 + i % 7, 0, 0), make_time(9 + i % 7, 0, 0) FROM generate_series(1, 1000) i",
             {o.ID});

    auto check = [&](const model::Assignment& a, std::vector<double>& times) {
      const auto start = std::chrono::steady_clock::now();
      auto found = v1rules::findScheduleConflict(*st, timeutil::Instant::now(), o.ID, a);
      times.push_back(ms(std::chrono::steady_clock::now() - start));
      return found;
    };
    const auto monday = aimed(o.ID, {1}, "09:00", "10:00", "org", o.ID);
    const auto onTokyo = aimed(o.ID, {1}, "09:00", "10:00", "zone", "zone_tokyo");
    const auto onPlain = aimed(o.ID, {1}, "09:00", "10:00", "zone", "zone_plain");
    std::vector<double> clear, withClash;
    // A first check warms the connections and the statements.
    check(monday, clear);
    clear.clear();
    for (int i = 0; i < rounds; ++i) {
      if (check(monday, clear)) throw std::runtime_error("a conflict among Tuesday windows");
    }
    auto clash = aimed(o.ID, {1}, "09:30", "10:30", "screen", "scr_f1000");
    clash.CreatedAt = now;
    st->CreateAssignment(clash);
    for (int i = 0; i < rounds; ++i) {
      auto a = check(monday, withClash), b = check(onTokyo, withClash), c = check(onPlain, withClash);
      if (!a || a->ID != clash.ID || !b || b->ID != clash.ID || c) throw std::runtime_error("the clash was not found as set");
    }
    std::vector<double> listing;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      v1rules::screensForTarget(*st, o.ID, "org", o.ID);
      listing.push_back(ms(std::chrono::steady_clock::now() - start));
    }
    std::vector<double> all = clear;
    all.insert(all.end(), withClash.begin(), withClash.end());
    std::sort(all.begin(), all.end());
    std::sort(clear.begin(), clear.end());
    std::sort(withClash.begin(), withClash.end());
    auto pick = [](const std::vector<double>& v, double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)]; };
    std::printf("conflict.check_ms p50 %.2f p99 %.2f max %.2f\n", pick(all, 0.5), pick(all, 0.99), all.back());
    std::printf("conflict.clear_ms p50 %.2f max %.2f\n", pick(clear, 0.5), clear.back());
    std::printf("conflict.found_ms p50 %.2f max %.2f\n", pick(withClash, 0.5), withClash.back());
    std::printf("conflict.listing_ms min %.2f\n", *std::min_element(listing.begin(), listing.end()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora_bench_conflicts: %s\n", e.what());
    return 1;
  }
  return 0;
}
