#pragma once

#include <string>

#include "SorvantiStartup/J.h"

namespace sorvanti {

// One journal maintenance pass over the plan's lanes, as the maintenance worker runs it: reads
// the plan (planLanes; its failures are thrown) and runs Lane::maintain for each lane in plan
// order. Returns {state "completed", lanes: [...]}, one element per lane: {lane, result: the lane
// summary}, or {lane, state "deferred", reason} when the lane failed (the Failure's code,
// "maintenance_failed" for any other error); one lane's failure never stops the next. Lane
// codes besides those of the files, leases, JSON, database and proofs: "vault_pointer",
// "progress_unavailable", "foreign_source", "foreign_binding", "source_prefix_changed",
// "maintenance_head_changed", "maintenance_chain_changed", "database_close",
// "source_body_changed", "database_statement", "database_bind", "database_update". Main thread
// only.
J maintenance(const std::string& planPath, const J& configuration);

}  // namespace sorvanti
