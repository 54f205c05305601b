// The soak's campaigns, one file each: each runs against the connected
// adapter and the service left by the one before, and reports into its Phase.
#pragma once
#include <cstdint>

#include "ServiceTrace.h"
#include "SoakReport.h"

namespace soak {

// kills: the service is terminated; each time exactly one restart callback 0
// and exactly one new, ready service.
void RunKills(Service& svc, uint32_t& pid, int kills, Phase& p);

// hangs: with a short keep-alive timeout the service is told to hang; each
// time exactly one restart callback 1 and the old process ends.
void RunHangs(Service& svc, uint32_t& pid, int hangs, Phase& p);

// posts: numbered QVAP_SetAccount commands from one thread; the service's
// trace must hold every accepted one, in order, and no other.
void RunPosts(Service& svc, uint32_t posts, Phase& p);

// threads: host threads call every export while another thread kills the
// service again and again and one thread re-initialises now and then; every
// call must return within its bound, and the supervisor must relaunch.
void RunThreads(Service& svc, uint32_t& pid, int seconds, Phase& p);
void PrintExportTable();

}  // namespace soak
