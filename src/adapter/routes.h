#pragma once

#include <memory>
#include <vector>

#include "adapter/adapter.h"
#include "common/duration.h"
#include "router/router.h"
#include "task/task.h"

// The network-management commands addressed to the adapter and its
// background tasks.
namespace kelvo::adapter {

// The six command routes, each taking messages whose "serv" is the
// adapter's name and whose type is its command, in this order:
// "cmd.thing.get_inclusion_report", "cmd.thing.delete", "cmd.network.reset",
// "cmd.network.get_node", "cmd.network.get_all_nodes", "cmd.ping.send".
// Only the reset has a reply ("evt.network.reset_done"); failures become
// error reports.
std::vector<router::Routing> RouteAdapter(std::shared_ptr<Adapter> adapter);

// Two tasks at `interval`: the initialization, which runs while the adapter
// is not initialized (the given voters do not apply to it), then the
// connectivity reporting, which runs when the given voters agree and the
// adapter is initialized.
task::Tasks TaskAdapter(std::shared_ptr<Adapter> adapter, Duration interval,
                        std::vector<task::VoterPtr> voters = {});

// Votes true while the adapter is initialized.
task::VoterPtr IsInitialized(std::shared_ptr<Adapter> adapter);

// The live thing whose address is the message's string value. Fails with
// "adapter: provided address has an incorrect format: %w" or
// "adapter: thing not found under the provided address: %s".
Result<std::shared_ptr<Thing>> GetThingByMessage(const Adapter& adapter,
                                                 const bus::Message& message);

}  // namespace kelvo::adapter
